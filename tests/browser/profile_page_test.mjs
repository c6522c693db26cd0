// The profile page in a real browser: pages rendered by the built kiv-cli from the profiles of
// `kiv-fixture profile-pages`, opened in Debian's Chromium driven headless by playwright-core.
//
// What the page draws on its canvases is observed by recording every fillText and fillRect call
// from an init script; the details pane and the statistics are read from the DOM.
//
// usage: node profile_page_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";

import { chromium } from "playwright-core";

const [cli, fixture, artifacts] = process.argv.slice(2);
if (!cli || !fixture || !artifacts) {
  console.error("usage: node profile_page_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR");
  process.exit(2);
}

const kFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const kWidth = 1280;
// Both canvases are window.innerWidth - 50 wide at this viewport.
const kCanvasWidth = kWidth - 50;
const kHostile =
  '</script><img src=x onerror="window.__injected=1"><script>window.__injected=2</script>';

let context;
let userDataDir;
const pages = {};

// Records what the page draws, and anything that would show injected markup ran.
function recordDrawing() {
  window.__drawn = [];
  const proto = CanvasRenderingContext2D.prototype;
  const fillText = proto.fillText;
  proto.fillText = function (text, x, y, ...rest) {
    window.__drawn.push({ op: "text", canvas: this.canvas.id, text: String(text), x, y });
    return fillText.call(this, text, x, y, ...rest);
  };
  const fillRect = proto.fillRect;
  proto.fillRect = function (x, y, w, h) {
    window.__drawn.push({ op: "rect", canvas: this.canvas.id, x, y, w, h, fill: this.fillStyle });
    return fillRect.call(this, x, y, w, h);
  };
  window.alert = window.confirm = window.prompt = () => {
    window.__injected = "dialog";
  };
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const profiles = join(artifacts, "profiles");
  execFileSync(fixture, ["profile-pages", profiles]);
  const env = { ...process.env, KIV_LOG: "off" };
  for (const name of ["page", "unclocked", "empty"]) {
    const html = join(artifacts, `${name}.html`);
    const out = execFileSync(cli, ["profile-render", join(profiles, `${name}.prof`), "-o", html], {
      env,
      encoding: "utf8",
    });
    assert.match(out, /^profile=.* tiles=\d+ output=.*\n$/);
    pages[name] = pathToFileURL(html).href;
  }
  userDataDir = mkdtempSync(join(tmpdir(), "kiv-profile-page-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    args: kFlags,
    headless: true,
    viewport: { width: kWidth, height: 800 },
  });
  await context.addInitScript(recordDrawing);
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

// Opens a page and fails the test on any script error it reports.
async function open(name) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(pages[name]);
  await page.waitForFunction(() => window.__drawn.length > 0);
  page.errors = errors;
  return page;
}

// The page draws a change in the next animation frame: wait for the frame after it.
const settled = (page) =>
  page.evaluate(
    () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  );
const drawn = async (page) => {
  await settled(page);
  return page.evaluate(() => window.__drawn);
};
const clearDrawn = async (page) => {
  await settled(page);
  await page.evaluate(() => (window.__drawn = []));
};
const texts = (items, canvas) =>
  items.filter((d) => d.op === "text" && d.canvas === canvas).map((d) => d.text);
// The sample bars of the timeline (its text colour rectangles are texts, not rects).
const bars = (items) => items.filter((d) => d.op === "rect" && d.canvas === "timeline");

// The range labels: the last two texts drawn on the timeline, at (82, 11) and (W - 70, 11).
function rangeLabels(items) {
  const labels = items.filter((d) => d.op === "text" && d.canvas === "timeline" && d.y === 11);
  assert.equal(labels.length, 2, JSON.stringify(labels));
  assert.deepEqual(
    labels.map((d) => d.x),
    [82, kCanvasWidth - 70],
  );
  return labels.map((d) => d.text);
}

test("structure and statistics", async () => {
  const page = await open("page");
  assert.equal(await page.title(), "KIV Profile");
  assert.equal(await page.textContent("h1"), "KIV Profile");
  assert.equal(await page.textContent("#stats"), "5 tiles \u00b7 11 samples \u00b7 1330000000 Hz");
  assert.equal(await page.getAttribute("#search", "placeholder"), "operation or kernel");
  assert.deepEqual(await page.$$eval("#kind option", (o) => o.map((x) => x.textContent)), [
    "all",
    "compute",
    "exchange",
    "synchronization",
    "idle",
  ]);
  assert.deepEqual(
    await page.$$eval("header button", (b) => b.map((x) => [x.id, x.textContent])),
    [
      ["zoomOut", "\u2212"],
      ["zoomIn", "+"],
      ["reset", "reset"],
    ],
  );
  assert.deepEqual(await page.$$eval(".legend span", (s) => s.map((x) => x.textContent)), [
    "compute",
    "exchange",
    "sync",
  ]);
  assert.deepEqual(await page.$$eval("h2", (h) => h.map((x) => x.textContent)), [
    "Aggregate work",
    "Tile timeline",
  ]);
  assert.equal(await page.textContent("#details"), "Select a sample for details.");
  assert.equal(await page.$eval("header", (h) => getComputedStyle(h).position), "sticky");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("clock 0 shows unknown Hz; an empty profile is a valid page", async () => {
  const unclocked = await open("unclocked");
  assert.equal(await unclocked.textContent("#stats"), "1 tiles \u00b7 1 samples \u00b7 unknown Hz");
  assert.deepEqual(unclocked.errors, []);
  await unclocked.close();

  const empty = await open("empty");
  assert.equal(await empty.textContent("#stats"), "0 tiles \u00b7 0 samples \u00b7 1000 Hz");
  const items = await drawn(empty);
  assert.deepEqual(rangeLabels(items), ["0", "1"]);
  assert.equal(bars(items).length, 0);
  assert.deepEqual(empty.errors, []);
  await empty.close();
});

test("markup in a name is shown as text and runs nothing", async () => {
  const page = await open("page");
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.locator("script").count(), 1);
  // The chart cuts the name to 30 characters and draws it as it is.
  assert.ok(texts(await drawn(page), "summary").includes(kHostile.slice(0, 30)));
  // Tile 11 is the fifth row; its only sample starts at offset 0.
  await page.locator("#timeline").click({ position: { x: 150, y: 20 + 18 * 4 + 6 } });
  const details = await page.textContent("#details");
  assert.equal(
    details,
    JSON.stringify(
      {
        tile: 11,
        duration: 300,
        epoch: 0,
        kernel: "evil&kernel",
        kind: "compute",
        metadata: [],
        offset: 0,
        operation: kHostile,
        phase: 0,
      },
      null,
      2,
    ),
  );
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("timeline rows, the aggregate chart and clicks", async () => {
  const page = await open("page");
  const items = await drawn(page);
  // Rows in ascending physical tile order; tile 9 has a row with only its number.
  const rows = items.filter((d) => d.canvas === "timeline" && d.op === "text" && d.x === 4);
  assert.deepEqual(
    rows.map((d) => [d.text, d.y]),
    [
      ["2", 31],
      ["5", 49],
      ["7", 67],
      ["9", 85],
      ["11", 103],
    ],
  );
  assert.equal(bars(items).filter((b) => b.y === 20 + 18 * 3).length, 0);
  assert.equal(bars(items).length, 11);
  assert.deepEqual(rangeLabels(items), ["0", "1600"]);

  // Work per operation over all tiles, largest first; equal sums keep first-met order.
  const summary = items.filter((d) => d.canvas === "summary" && d.op === "text");
  const names = summary.filter((d) => d.x === 6).map((d) => d.text);
  assert.deepEqual(names, [
    "layer1/matmul/fwd",
    "layer0/conv/fwd",
    "layer0/conv/exchange",
    kHostile.slice(0, 30),
    "barrier",
    "wait",
    'say "hi"\tthen',
  ]);
  const sums = summary.filter((d) => d.x !== 6);
  assert.deepEqual(
    sums.map((d) => d.text),
    ["2424", "640", "372", "300", "50", "50", "50"],
  );
  sums.forEach((d, i) => {
    const sum = Number(d.text);
    assert.ok(Math.abs(d.x - (216 + ((kCanvasWidth - 250) * sum) / 2424)) < 1e-6, d.text);
    assert.equal(d.y, 8 + 19 * i + 11);
  });

  // A click on tile 5's second sample (offset 400, exchange) shows it, a click on empty
  // space changes nothing.
  const x = 82 + ((400 + 50) / 1600) * (kCanvasWidth - 92);
  await page.locator("#timeline").click({ position: { x, y: 49 - 5 } });
  const expected = JSON.stringify(
    {
      tile: 5,
      duration: 100,
      epoch: 0,
      kernel: "",
      kind: "exchange",
      metadata: [],
      offset: 400,
      operation: "layer0/conv/exchange",
      phase: 0,
    },
    null,
    2,
  );
  assert.equal(await page.textContent("#details"), expected);
  await page.locator("#timeline").click({ position: { x: kCanvasWidth - 5, y: 5 } });
  assert.equal(await page.textContent("#details"), expected);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("search and kind change what is drawn", async () => {
  const page = await open("page");
  await clearDrawn(page);
  await page.fill("#search", "MatMul");
  let items = await drawn(page);
  assert.deepEqual(
    texts(items, "summary").filter((t) => isNaN(Number(t))),
    ["layer1/matmul/fwd"],
  );
  assert.equal(bars(items).length, 3);

  // The search covers the kernel too.
  await clearDrawn(page);
  await page.fill("#search", "conv3x3");
  assert.equal(bars(await drawn(page)).length, 2);

  await page.fill("#search", "");
  await clearDrawn(page);
  await page.selectOption("#kind", "exchange");
  items = await drawn(page);
  assert.deepEqual(
    bars(items).map((b) => b.fill),
    ["#067647", "#067647"],
  );
  assert.deepEqual(
    texts(items, "summary").filter((t) => isNaN(Number(t))),
    ["layer0/conv/exchange"],
  );

  await clearDrawn(page);
  await page.selectOption("#kind", "idle");
  assert.deepEqual(
    bars(await drawn(page)).map((b) => b.fill),
    ["#777777"],
  );

  await clearDrawn(page);
  await page.selectOption("#kind", "synchronization");
  assert.deepEqual(
    bars(await drawn(page)).map((b) => b.fill),
    ["#9a6700"],
  );
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("zoom in, zoom out and reset move the range", async () => {
  const page = await open("page");
  const steps = [
    ["#zoomIn", ["400", "1200"]],
    ["#zoomIn", ["600", "1000"]],
    ["#zoomIn", ["700", "900"]],
    ["#zoomOut", ["600", "1000"]],
    ["#zoomOut", ["400", "1200"]],
    ["#zoomOut", ["0", "1600"]],
    ["#zoomOut", ["0", "1600"]],
    ["#zoomIn", ["400", "1200"]],
    ["#reset", ["0", "1600"]],
  ];
  for (const [button, labels] of steps) {
    await clearDrawn(page);
    await page.click(button);
    assert.deepEqual(rangeLabels(await drawn(page)), labels, button);
  }

  // Zoomed in to 700..900, only samples overlapping the view are drawn, clipped to the axis.
  await page.click("#zoomIn");
  await page.click("#zoomIn");
  await clearDrawn(page);
  await page.click("#zoomIn");
  const items = await drawn(page);
  assert.deepEqual(rangeLabels(items), ["700", "900"]);
  for (const bar of bars(items)) {
    assert.ok(bar.x >= 82 && bar.x + bar.w <= kCanvasWidth - 10 + 1e-6, JSON.stringify(bar));
  }
  // Overlapping 700..900: tile 2's matmul (512..1536), tile 5's matmul (550..1550).
  assert.equal(bars(items).length, 2);

  // Reset also clears the search and the kind.
  await page.fill("#search", "wait");
  await page.selectOption("#kind", "idle");
  await clearDrawn(page);
  await page.click("#reset");
  assert.equal(await page.inputValue("#search"), "");
  assert.equal(await page.inputValue("#kind"), "all");
  assert.equal(bars(await drawn(page)).length, 11);

  // Keep a picture of the page with a sample selected.
  await page.locator("#timeline").click({ position: { x: 400, y: 20 + 18 * 1 + 6 } });
  await page.screenshot({ path: join(artifacts, "profile-page.png"), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});
