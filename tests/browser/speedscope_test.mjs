// A profile export in a real trace viewer: speedscope's release build (static files from the
// npm package pinned in package-lock.json) served from 127.0.0.1 and opened in Debian's
// Chromium, headless, driven by playwright-core. The export is the one kiv-cli writes for the
// browser profile of `kiv-fixture profile-pages`.
//
// speedscope makes one profile per thread that has slices, titled "PROCESS (pid P), THREAD
// (tid T)", and names each frame by the event's name followed by its args as JSON; its sandwich
// view lists the frames of the profile on show as DOM text.
//
// usage: node speedscope_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR
//        node speedscope_test.mjs --open TRACE   (opens any export, prints how long it took)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const kRelease = join(
  dirname(fileURLToPath(import.meta.url)),
  "node_modules/speedscope/dist/release",
);
const kFlags = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const kTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css",
  ".json": "application/json", ".wasm": "application/wasm", ".gz": "application/gzip" };

// Serves speedscope's files and the one trace, nothing else.
async function serve(trace) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const file = path === "/trace" ? trace : join(kRelease, path === "/" ? "index.html" : path);
    if (!resolve(file).startsWith(kRelease) && file !== trace || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": kTypes[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(response);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

// Text as a page shows it: runs of white space (a tab in a name) as one space.
const asShown = (text) => text.replace(/\s+/g, " ").trim();

const kTitle = /^(.*) \((\d+)\/(\d+)\)$/m;

// Opens speedscope on the trace; resolves when it shows the first profile, with that title.
async function openTrace(trace, timeoutMs) {
  const server = await serve(trace);
  const userDataDir = mkdtempSync(join(tmpdir(), "kiv-speedscope-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium", args: kFlags, headless: true,
    viewport: { width: 1280, height: 800 },
  });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && page.errors.push(m.text()));
  page.close = async () => {
    await context.close();
    server.close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  const base = `http://127.0.0.1:${server.address().port}`;
  const started = Date.now();
  await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(`${base}/trace`)}`);
  await page.waitForFunction((re) => new RegExp(re, "m").test(document.body.innerText),
    kTitle.source, { timeout: timeoutMs, polling: 100 });
  page.openedMs = Date.now() - started;
  return page;
}

async function title(page) {
  const [, name, index, count] = kTitle.exec(await page.innerText("body"));
  return { name, index: Number(index), count: Number(count) };
}

if (process.argv[2] === "--open") {
  const page = await openTrace(resolve(process.argv[3]), 30 * 60 * 1000);
  const shown = await title(page);
  console.log(`speedscope_open_ms=${page.openedMs} threads=${shown.count} first="${shown.name}"`);
  const errors = page.errors;
  await page.close();
  assert.deepEqual(errors, []);
  process.exit(0);
}

const { test } = await import("node:test");
const [cli, fixture, artifacts] = process.argv.slice(2);
if (!cli || !fixture || !artifacts) {
  console.error("usage: node speedscope_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR");
  process.exit(2);
}

test("speedscope shows one thread per tile with its slices", async () => {
  mkdirSync(artifacts, { recursive: true });
  const profiles = join(artifacts, "speedscope-profiles");
  execFileSync(fixture, ["profile-pages", profiles]);
  const trace = join(artifacts, "page.trace.json");
  execFileSync(cli, ["profile-export", join(profiles, "page.prof"), "-o", trace], {
    env: { ...process.env, KIV_LOG: "off" },
  });

  // What each tile should show: its slices' frame names in speedscope's form.
  const frames = new Map();
  for (const e of JSON.parse(readFileSync(trace, "utf8")).traceEvents) {
    if (e.ph !== "X") continue;
    if (!frames.has(e.tid)) frames.set(e.tid, new Set());
    frames.get(e.tid).add(asShown(`${e.name} ${JSON.stringify(e.args)}`));
  }
  const tids = [...frames.keys()].sort((a, b) => a - b);
  assert.deepEqual(tids, [2, 5, 7, 11]); // tile 9 has no samples, so no slices

  const page = await openTrace(trace, 60000);
  try {
    await page.click("text=Sandwich");
    for (const [i, tid] of tids.entries()) {
      if (i > 0) {
        await page.keyboard.press("n");
        await page.waitForFunction((n) => document.body.innerText.includes(`(${n}/`), i + 1);
      }
      const current = await title(page);
      assert.deepEqual(current, { name: `KIV device (pid 1), tile ${tid} (tid ${tid})`,
        index: i + 1, count: tids.length });
      const text = await page.innerText("body");
      const listed = text.slice(text.indexOf("Symbol Name")).split("\n")
        .map(asShown)
        .filter((line) => frames.get(tid).has(line));
      assert.deepEqual(new Set(listed), frames.get(tid), `tile ${tid}`);
    }
    // The markup in tile 11's operation name is shown as text, never run.
    assert.ok([...frames.get(11)].some((f) => f.startsWith("</script><img src=x onerror=")));
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await page.screenshot({ path: join(artifacts, "speedscope.png") });
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});

// The .gz export (one gzip member, as ISA-L writes it) opens the same in speedscope, which
// inflates it itself, and Chromium's own gzip decoder gives back the plain document byte for byte.
test("the .gz export opens the same and Chromium inflates it to the plain document", async () => {
  const profiles = join(artifacts, "speedscope-profiles");
  const env = { ...process.env, KIV_LOG: "off" };
  const plain = join(artifacts, "page.trace.json");
  const packed = join(artifacts, "page.trace.json.gz");
  execFileSync(cli, ["profile-export", join(profiles, "page.prof"), "-o", plain], { env });
  execFileSync(cli, ["profile-export", join(profiles, "page.prof"), "-o", packed], { env });
  const page = await openTrace(packed, 60000);
  try {
    assert.deepEqual(await title(page), { name: "KIV device (pid 1), tile 2 (tid 2)", index: 1,
      count: 4 });
    const inflated = await page.evaluate(async () => {
      const response = await fetch("/trace");
      const stream = response.body.pipeThrough(new DecompressionStream("gzip"));
      return new Response(stream).text();
    });
    assert.equal(inflated, readFileSync(plain, "utf8"));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
  }
});
