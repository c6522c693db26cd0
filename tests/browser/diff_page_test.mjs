// profile-diff's page in a real browser: the page written by the built kiv-cli for the two runs
// of `kiv-fixture diff-profiles`, opened in Debian's Chromium driven headless by
// playwright-core. The bars, the change colours and the tile strip are checked against the
// drawing rules of the README; a name that is markup must stay text.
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

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const runs = join(artifacts, "diff-runs");
  execFileSync(fixture, ["diff-profiles", runs]);
  const html = join(artifacts, "diff.html");
  const env = { ...process.env, KIV_LOG: "off" };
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

async function open() {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("request", (r) => r.url().startsWith("file:") || errors.push(`request ${r.url()}`));
  await page.goto(url);
  page.errors = errors;
  return page;
}

test("rows, bars and change colours follow the listing", async () => {
  const page = await open();
  const rows = await page.$$eval("tr.group", (rows) =>
    rows.map((r) => ({
      name: r.querySelector(".name").textContent,
      status: r.querySelector(".status").textContent,
      widths: [...r.querySelectorAll(".bar")].map((b) => b.style.width),
      change: r.querySelector(".change").textContent,
      color: getComputedStyle(r.querySelector(".change")).color,
    })),
  );
  const span = (side) => (side === null ? 0 : side.phaseCycles);
  const longest = Math.max(...comparison.groups.map((g) => Math.max(span(g.base), span(g.new))));
  assert.equal(rows.length, comparison.groups.length);
  comparison.groups.forEach((g, i) => {
    assert.equal(rows[i].name, g.name);
    assert.equal(rows[i].status, g.status);
    // The browser keeps a width to a few decimals.
    const want = [span(g.base), span(g.new)].map((s) => (100 * s) / longest);
    rows[i].widths.forEach((w, side) =>
      assert.ok(Math.abs(Number.parseFloat(w) - want[side]) < 1e-3, `${g.name}: ${w}`),
    );
    assert.equal(rows[i].color, g.change > 0 ? kSlower : g.change < 0 ? kFaster : kSame);
  });
  const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
  assert.equal(byName["mlp_up"].status, "regressed");
  assert.equal(byName["mlp_up"].change, "+10000 (+10.00%)");
  assert.equal(byName["attn"].status, "improved");
  assert.equal(byName["extra"].status, "added");
  assert.deepEqual(page.errors, []);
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
  assert.match(await page.textContent("#figures"), /^mlp_up\nstatus regressed\nbase: span 100000/);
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
