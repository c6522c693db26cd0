// profile-diff's page in a real browser: the page written by the built kiv-cli for the two runs
// of `kiv-fixture diff-profiles`, opened in Debian's Chromium driven headless by
// playwright-core. The bars, the change colours and marks, the tile strip and the contrast of
// both colour schemes are checked against the drawing rules of the README; a name that is markup
// must stay text. At scale (`kiv-fixture many-groups`), every one of 200,000 groups is drawn when
// scrolled to, and a click at 5,000 groups reaches the next paint within 100 ms.
//
// usage: node diff_page_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";

import { launchChromium } from "./chromium.mjs";

const [cli, fixture, artifacts] = process.argv.slice(2);
if (!cli || !fixture || !artifacts) {
  console.error("usage: node diff_page_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR");
  process.exit(2);
}

const kHostile =
  '</script><img src=x onerror="window.__injected=1"><script>window.__injected=2</script>';
const kSlower = "rgb(198, 40, 40)";
const kFaster = "rgb(21, 101, 192)";
const kSame = "rgb(158, 158, 158)";

let context;
let userDataDir;
let url;
let comparison;
let runsUrl;
const env = { ...process.env, KIV_LOG: "off" };

// profile-diff of the two runs in `dir` with every group listed, as a page; its URL.
function pageOf(dir, name, extra = []) {
  const html = join(artifacts, name);
  execFileSync(
    cli,
    [
      "profile-diff",
      join(dir, "base.prof"),
      join(dir, "new.prof"),
      "--group-by",
      "operation",
      "--limit",
      "0",
      "--html",
      html,
      ...extra,
    ],
    { env, maxBuffer: 1 << 30 },
  );
  return pathToFileURL(html).href;
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const runs = join(artifacts, "diff-runs");
  execFileSync(fixture, ["diff-profiles", runs]);
  const html = join(artifacts, "diff.html");
  const args = [
    "profile-diff",
    join(runs, "base.prof"),
    join(runs, "new.prof"),
    "--group-by",
    "operation",
  ];
  execFileSync(cli, [...args, "--html", html], { env });
  comparison = JSON.parse(execFileSync(cli, [...args, "--json"], { env, encoding: "utf8" }));
  url = pathToFileURL(html).href;
  // The same runs twice a side: the strip shows medians.
  const base = join(runs, "base.prof");
  const next = join(runs, "new.prof");
  runsUrl = pageOf(runs, "diff-runs.html", ["--base", base, "--new", next]);
  userDataDir = mkdtempSync(join(tmpdir(), "kiv-diff-page-"));
  context = await launchChromium(userDataDir, { viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    window.alert = window.confirm = window.prompt = () => {
      window.__injected = "dialog";
    };
  });
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

async function open(at = url) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("request", (r) => r.url().startsWith("file:") || errors.push(`request ${r.url()}`));
  await page.goto(at);
  page.errors = errors;
  return page;
}

const metricValue = (side) => (side === null ? 0 : side.criticalTileCycles);
const shownName = (name) => name.replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");

test("rows, bars, marks and change colours follow the listing", async () => {
  const page = await open();
  const rows = await page.$$eval("tr.group", (rows) =>
    rows.map((r) => ({
      mark: r.querySelector(".mark").textContent,
      name: r.querySelector(".name").textContent,
      status: r.querySelector(".status").textContent,
      widths: [...r.querySelectorAll(".bar")].map((b) => b.style.width),
      change: r.querySelector(".change").textContent,
      color: getComputedStyle(r.querySelector(".change")).color,
    })),
  );
  // The bars show the comparison's metric, critical tile cycles by default.
  assert.equal(comparison.metric, "critical");
  let largest = 0;
  for (const g of comparison.groups)
    largest = Math.max(largest, metricValue(g.base), metricValue(g.new));
  assert.equal(rows.length, comparison.groups.length);
  comparison.groups.forEach((g, i) => {
    assert.equal(rows[i].name, shownName(g.name));
    assert.equal(rows[i].status, g.status);
    // The browser keeps a width to a few decimals.
    const want = [metricValue(g.base), metricValue(g.new)].map((s) => (100 * s) / largest);
    rows[i].widths.forEach((w, side) =>
      assert.ok(Math.abs(Number.parseFloat(w) - want[side]) < 1e-3, `${g.name}: ${w}`),
    );
    if (g.status === "added" || g.status === "removed") {
      // A group on one side only is neither slower nor faster.
      assert.ok(![kSlower, kFaster, kSame].includes(rows[i].color), `${g.name}: ${rows[i].color}`);
    } else {
      assert.equal(rows[i].color, g.change > 0 ? kSlower : g.change < 0 ? kFaster : kSame);
    }
  });
  const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
  assert.equal(byName["mlp_up"].status, "regressed");
  assert.equal(byName["mlp_up"].change, "+10000 (+10.00%)");
  assert.equal(byName["attn"].status, "improved");
  assert.equal(byName["extra"].status, "added");
  assert.equal(byName["gone"].status, "removed");
  // Each status has a mark that reads without colour, and added and removed differ.
  const marks = new Set(rows.map((r) => r.mark));
  assert.equal(marks.size, new Set(rows.map((r) => r.status)).size);
  assert.notEqual(byName["extra"].mark, byName["gone"].mark);
  assert.notEqual(byName["gone"].mark, byName["attn"].mark);
  assert.deepEqual(page.errors, []);
});

test("line and paragraph separators in a name show as escapes", async () => {
  const page = await open();
  const names = await page.$$eval("tr.group .name", (cells) => cells.map((c) => c.textContent));
  assert.ok(names.includes("line\\u2028para\\u2029end"), JSON.stringify(names));
  await page.click("tr.group >> text=line\\u2028para");
  assert.match(await page.textContent("#figures"), /^line\\u2028para\\u2029end\n/);
  assert.deepEqual(page.errors, []);
});

// WCAG's contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, bl] = rgb
      .match(/[\d.]+/g)
      .slice(0, 3)
      .map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test("bars keep a contrast of 3:1 in both colour schemes", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const page = await context.newPage();
    await page.emulateMedia({ colorScheme });
    await page.goto(url);
    const { background, bars } = await page.evaluate(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      bars: ["base", "new"].map(
        (side) => getComputedStyle(document.querySelector(".bar." + side)).backgroundColor,
      ),
    }));
    for (const bar of bars) {
      assert.ok(contrast(bar, background) >= 3, `${colorScheme}: ${bar} on ${background}`);
    }
    await page.close();
  }
});

test("a click shows the group's figures and its tile strip", async () => {
  const page = await open();
  const strip = () =>
    page.$$eval("#strip .cell", (cells) =>
      cells.map((c) => ({
        tile: Number(c.dataset.tile),
        change: Number(c.dataset.change),
        color: getComputedStyle(c).backgroundColor,
      })),
    );
  await page.click("tr.group >> text=mlp_up");
  // All three figures, whatever the metric.
  assert.match(
    await page.textContent("#figures"),
    /^mlp_up\nstatus regressed \(on critical tile cycles\)\nbase: critical tile cycles 100000, span 100000, work 400000\n/,
  );
  assert.match(await page.textContent("#figures"), /\nchange: critical tile cycles \+10000 \(\+10\.00%\), span \+10000 \(\+10\.00%\), work \+10000 \(\+2\.50%\)\n/);
  assert.doesNotMatch(await page.textContent("#strip-about"), /median/);
  assert.equal(await page.$$eval("tr.group.selected", (r) => r.length), 1);
  // One cell per physical tile of either side, in tile order; only tile 2's work grew, and it
  // grew most, so it is red at full strength.
  assert.deepEqual(await strip(), [
    { tile: 0, change: 0, color: kSame },
    { tile: 1, change: 0, color: kSame },
    { tile: 2, change: 10000, color: kSlower },
    { tile: 3, change: 0, color: kSame },
  ]);
  await page.click("tr.group >> text=attn");
  assert.deepEqual(
    await strip(),
    [0, 1, 2, 3].map((tile) => ({ tile, change: -10000, color: kFaster })),
  );
  assert.deepEqual(page.errors, []);
});

test("a name that is markup stays text", async () => {
  const page = await open();
  const names = await page.$$eval("tr.group .name", (cells) => cells.map((c) => c.textContent));
  assert.ok(names.includes(kHostile), JSON.stringify(names));
  await page.click("tr.group .name >> nth=0");
  for (const row of await page.$$("tr.group")) await row.click();
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.$$eval("img", (images) => images.length), 0);
  assert.deepEqual(page.errors, []);
});

test("with several runs the strip says it shows medians", async () => {
  const page = await open(runsUrl);
  assert.match(await page.textContent("#strip-about"), /each tile's median work/);
  assert.deepEqual(page.errors, []);
});

test("every one of 200,000 groups is drawn when scrolled to", async () => {
  const dir = join(artifacts, "many-200000");
  execFileSync(fixture, ["many-groups", dir, "200000"]);
  const page = await open(pageOf(dir, "many-200000.html"));
  const count = await page.evaluate(() => window.kivDiffPage.groups.length);
  assert.equal(count, 200000);
  // The first rows are drawn at once; each index asked for is drawn with its own group, the
  // last one included.
  assert.ok((await page.$$eval("tr.group", (r) => r.length)) > 0);
  for (const i of [0, 1, 4999, 100000, 150001, 199998, 199999]) {
    const got = await page.evaluate((i) => {
      const row = window.kivDiffPage.reveal(i);
      return {
        index: row ? Number(row.dataset.index) : -1,
        name: row ? row.querySelector(".name").textContent : null,
        want: window.kivDiffPage.groups[i].name,
        inView: row ? row.getBoundingClientRect().height > 0 : false,
      };
    }, i);
    assert.equal(got.index, i);
    assert.equal(got.name, got.want);
    assert.ok(got.inView);
  }
  // Scrolling by hand draws the rows it reaches.
  await page.evaluate(() => {
    const s = document.getElementById("scroller");
    s.scrollTop = s.scrollHeight;
  });
  await page.waitForFunction(() =>
    [...document.querySelectorAll("tr.group")].some((r) => r.dataset.index === "199999"),
  );
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a click reaches the next paint within 100 ms at 5,000 groups", async () => {
  const dir = join(artifacts, "many-5000");
  execFileSync(fixture, ["many-groups", dir, "5000"]);
  const page = await open(pageOf(dir, "many-5000.html"));
  const times = [];
  for (const nth of [3, 10, 25, 7, 18]) {
    times.push(
      await page.evaluate(
        (nth) =>
          new Promise((resolve) => {
            const row = document.querySelectorAll("tr.group")[nth];
            const start = performance.now();
            row.querySelector(".name").click();
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
          }),
        nth,
      ),
    );
    assert.equal(await page.$$eval("tr.group.selected", (r) => r.length), 1);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  assert.ok(median < 100, `click to paint ${times.map((t) => t.toFixed(1)).join(", ")} ms`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
