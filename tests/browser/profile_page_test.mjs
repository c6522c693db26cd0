// The profile page in a real browser: pages rendered by the built kiv-cli from the profiles of
// `kiv-fixture profile-pages`, opened in Debian's Chromium driven headless by playwright-core.
//
// What the page draws on its canvases is observed by recording every fillText and fillRect call
// from an init script; the details pane and the statistics are read from the DOM.
//
// usage: node profile_page_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";

import { launchChromium } from "./chromium.mjs";

const [cli, fixture, artifacts] = process.argv.slice(2);
if (!cli || !fixture || !artifacts) {
  console.error("usage: node profile_page_test.mjs KIV_CLI KIV_FIXTURE ARTIFACT_DIR");
  process.exit(2);
}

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
  context = await launchChromium(userDataDir, { viewport: { width: kWidth, height: 800 } });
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

// ---------------------------------------------------------------------------------------------
// The page against a literal transcription of its drawing rules, on random small documents.
//
// The documents are written into the rendered empty page in place of its embedded document, as
// profile-render embeds one (so they can hold what is awkward to put in a profile file: samples
// out of offset order, wrapped offsets and durations, equal tile numbers, an unknown kind).

const kColors = { compute: "#b00020", exchange: "#067647", synchronization: "#9a6700", idle: "#777" };
const kRgb = { "#b00020": [176, 0, 32], "#067647": [6, 118, 71], "#9a6700": [154, 103, 0], "#777": [119, 119, 119] };

// mulberry32: a small seeded generator, so that a failure names the document that shows it.
function generator(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const kOperations = ["layer0/Conv/fwd", "layer1/matmul/fwd", "barrier", "Wait", "naïve/ÜBER", "grad", "<b>&"];
const kKernels = ["", "conv3x3", "MatMul_k", "kerné"];
const kKindNames = ["compute", "compute", "exchange", "synchronization", "idle"];

// A document as profile-render writes it (members in sorted order). Some tiles hold more samples
// than the timeline has pixel columns; `wild` documents have wrapped offsets and durations.
function randomDocument(rand) {
  const below = (n) => Math.floor(rand() * n);
  const pick = (list) => list[below(list.length)];
  const wild = rand() < 0.3;
  const tiles = [];
  let sampleCount = 0;
  for (let t = below(8) + 1; t > 0; --t) {
    const dense = rand() < 0.25;
    const count = dense ? 300 + below(1500) : below(30);
    const samples = [];
    let cycle = 0;
    for (let i = 0; i < count; ++i) {
      let offset = cycle;
      let duration = dense ? 1 + below(60) : 1 + below(400);
      const odd = rand();
      if (i > 0 && odd < 0.05) offset = below(cycle);
      else if (i > 0 && wild && odd < 0.07) offset = 2 ** 32 - 1 - below(5000);
      else if (wild && odd < 0.09) duration = 2 ** 32 - 1 - below(5000);
      cycle += (dense ? below(60) : below(500)) + 1;
      const kind = rand() < 0.02 ? "mystery" : pick(kKindNames);
      samples.push({
        duration,
        epoch: below(2),
        kernel: kind === "compute" ? pick(kKernels) : "",
        kind,
        metadata: rand() < 0.2 ? [{ name: "layer", value: String(below(4)) }] : [],
        offset,
        operation: pick(kOperations),
        phase: below(3),
      });
    }
    sampleCount += count;
    tiles.push({ physicalTile: below(12), samples });
  }
  return { clockHz: 1000, sampleCount, tileCount: tiles.length, tiles };
}

// The empty page's script with another embedded document, escaped as profile-render does.
function pageWith(emptyPage, doc) {
  const at = emptyPage.indexOf("const data=") + "const data=".length;
  const json = JSON.stringify(doc)
    .replace(/</g, "\\u003c")
    .replace(/>/g, "\\u003e")
    .replace(/&/g, "\\u0026");
  return emptyPage.slice(0, at) + json + emptyPage.slice(emptyPage.indexOf(";\n", at));
}

// Writes the empty page with `doc` embedded as the file `name` and opens it at `viewport`,
// collecting script errors in page.errors.
async function openDocument(doc, name, viewport = { width: kWidth, height: 800 }) {
  const dir = join(artifacts, "random");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, name);
  writeFileSync(file, pageWith(readFileSync(new URL(pages.empty), "utf8"), doc));
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.setViewportSize(viewport);
  await page.goto(pathToFileURL(file).href);
  return page;
}

// What one drawing of the page paints, straight from its rules: the chart's rectangles and
// texts, and per timeline row its rectangles (click targets) in drawing order.
function reference(doc, { start, end, search, kind }, innerWidth) {
  const tiles = doc.tiles.slice().sort((a, b) => a.physicalTile - b.physicalTile);
  const visible = (s) =>
    (kind === "all" || kind === s.kind) &&
    (search === "" || (s.operation + " " + s.kernel).toLowerCase().includes(search));
  const summaryWidth = Math.max(720, innerWidth - 50);
  const sums = new Map();
  for (const t of tiles)
    for (const s of t.samples)
      if (visible(s)) sums.set(s.operation, (sums.get(s.operation) || 0) + s.duration);
  const rows = Array.from(sums, ([op, sum], i) => ({ op, sum, i }))
    .sort((a, b) => b.sum - a.sum || a.i - b.i)
    .slice(0, 30);
  const largest = Math.max(1, ...rows.map((r) => r.sum));
  const summary = rows.flatMap((r, i) => {
    const y = 8 + 19 * i;
    const bar = ((summaryWidth - 250) * r.sum) / largest;
    return [
      { op: "rect", x: 210, y, w: bar, h: 14, fill: "#b00020" },
      { op: "text", text: Array.from(r.op).slice(0, 30).join(""), x: 6, y: y + 11 },
      { op: "text", text: String(r.sum), x: 216 + bar, y: y + 11 },
    ];
  });
  const width = Math.max(900, innerWidth - 50);
  const xOf = (cycle) => 82 + ((cycle - start) / Math.max(1, end - start)) * (width - 92);
  const timeline = tiles.map((t, i) => {
    const y = 20 + 18 * i;
    const rects = [];
    for (const s of t.samples) {
      const last = s.offset + s.duration;
      if (!visible(s) || last < start || s.offset > end) continue;
      const x0 = Math.max(82, xOf(s.offset));
      const x1 = Math.min(width - 10, xOf(last));
      const w = Math.max(1, x1 - x0);
      rects.push({ x: x0, y, w, target: Math.max(2, w), fill: kColors[s.kind] || "#777", tile: t.physicalTile, sample: s });
    }
    return { tile: t.physicalTile, y, rects };
  });
  const labels = [String(Math.round(start)), String(Math.round(end))];
  return { summary, timeline, labels, width };
}

// The colour each pixel column of a row shows when the row's rectangles are filled in order:
// null where none reaches into the column, undefined where a rectangle edge lies inside it
// (antialiased, not compared), else the colour of the last rectangle, which covers it whole.
function pixelColours(rects, width) {
  const colours = new Array(width).fill(null);
  for (const r of rects) {
    const a = r.x;
    const b = r.x + r.w;
    for (let j = Math.max(0, Math.floor(a)); j < Math.min(width, Math.ceil(b)); ++j)
      colours[j] = a <= j && b >= j + 1 ? r.fill : undefined;
  }
  return colours;
}

// The timeline's canvas holds a band of the timeline area, shifted to its place: where the area
// starts in client coordinates, and the band's top and height in area coordinates.
const areaInPage = () => {
  const canvas = document.getElementById("timeline");
  const band = parseFloat(canvas.style.top) || 0;
  return {
    top: canvas.getBoundingClientRect().top - band,
    left: canvas.getBoundingClientRect().left,
    band,
    bandHeight: canvas.getBoundingClientRect().height,
  };
};
const timelineArea = (page) => page.evaluate(areaInPage);

// Reads the middle pixel line of each timeline row in `rows` and compares it with the reference
// right of the axis line. The rows must lie in the canvas's band.
async function checkPixels(page, ref, rows, what) {
  const { band, bandHeight } = await timelineArea(page);
  // One read of the band that holds the rows: every read copies the canvas.
  const lines = await page.evaluate(
    ({ rows, width, band }) => {
      if (!rows.length) return [];
      const c = document.getElementById("timeline").getContext("2d");
      const top = 20 + 18 * rows[0] + 6 - band;
      const data = c.getImageData(0, top, width, 18 * (rows[rows.length - 1] - rows[0]) + 1).data;
      // As base64: a long array of numbers is slow to hand over.
      return rows.map((row) => {
        const at = 18 * (row - rows[0]) * width * 4;
        let text = "";
        for (const byte of data.subarray(at, at + width * 4)) text += String.fromCharCode(byte);
        return btoa(text);
      });
    },
    { rows, width: ref.width, band },
  );
  rows.forEach((row, n) => {
    const y = 20 + 18 * row + 6;
    assert.ok(y >= band && y < band + bandHeight, `${what}: row ${row} not in the band at ${band}`);
    const colours = pixelColours(ref.timeline[row].rects, ref.width);
    const line = Buffer.from(lines[n], "base64");
    for (let j = 83; j < ref.width; ++j) {
      const colour = colours[j];
      if (colour === undefined) continue;
      const want = colour === null ? [0, 0, 0, 0] : [...kRgb[colour], 255];
      if (want.some((v, k) => line[4 * j + k] !== v))
        assert.deepEqual([...line.subarray(4 * j, 4 * j + 4)], want, `${what}: row ${row} column ${j}`);
    }
  });
}

// The rows of the timeline wholly inside the window's view.
async function rowsInView(page, count) {
  const { top } = await timelineArea(page);
  const height = await page.evaluate(() => window.innerHeight);
  const rows = [];
  for (let row = 0; row < count; ++row)
    if (top + 20 + 18 * row >= 0 && top + 20 + 18 * row + 13 <= height) rows.push(row);
  return rows;
}

// Clicks at whole client coordinates: inside random targets and anywhere on the timeline. The
// details must be those of the first target in drawing order that holds the point, or stay.
async function checkClicks(page, ref, rand, what) {
  const area = await timelineArea(page);
  const height = Math.max(50, 18 * ref.timeline.length + 28);
  const box = { left: area.left, top: area.top, height };
  const targets = ref.timeline.flatMap((row) => row.rects);
  const points = [];
  for (let n = 0; n < 12; ++n) {
    if (targets.length && n < 8) {
      const t = targets[Math.floor(rand() * targets.length)];
      points.push([
        Math.round(box.left + t.x + rand() * t.target),
        Math.round(box.top + t.y + rand() * 13),
      ]);
    } else {
      points.push([
        Math.round(box.left + rand() * ref.width),
        Math.round(box.top + rand() * box.height),
      ]);
    }
  }
  const [initial, shown] = await page.evaluate((points) => {
    const canvas = document.getElementById("timeline");
    const details = document.getElementById("details");
    const initial = details.textContent;
    const shown = points.map(([clientX, clientY]) => {
      canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX, clientY }));
      return details.textContent;
    });
    return [initial, shown];
  }, points);
  let expected = initial;
  points.forEach(([cx, cy], n) => {
    const x = cx - box.left;
    const y = cy - box.top;
    const hit = targets.find((t) => x >= t.x && x <= t.x + t.target && y >= t.y && y <= t.y + 13);
    if (hit) expected = JSON.stringify(Object.assign({ tile: hit.tile }, hit.sample), null, 2);
    assert.equal(shown[n], expected, `${what}: click at ${x},${y}`);
  });
}

// The chart as recorded, in the reference's terms.
const summaryOps = (items) =>
  items
    .filter((d) => d.canvas === "summary")
    .map((d) =>
      d.op === "rect"
        ? { op: "rect", x: d.x, y: d.y, w: d.w, h: d.h, fill: d.fill }
        : { op: "text", text: d.text, x: d.x, y: d.y },
    );

test("random documents draw and click as the drawing rules say", async () => {
  for (let seed = 1; seed <= 14; ++seed) {
    const rand = generator(seed);
    const doc = randomDocument(rand);
    // Tall enough that the whole timeline is in view.
    let innerWidth = 1280;
    const viewport = { width: innerWidth, height: 2000 };
    const page = await openDocument(doc, `random-${seed}.html`, viewport);
    let fullEnd = 1;
    for (const t of doc.tiles) for (const s of t.samples) fullEnd = Math.max(fullEnd, s.offset + s.duration);
    const state = { start: 0, end: fullEnd, search: "", kind: "all" };
    const words = [...kOperations, ...kKernels.slice(1), "no such", "R/M", " c", "W"];
    for (let step = 0; step < 7; ++step) {
      let what = `seed ${seed} step ${step}`;
      if (step > 0) {
        await clearDrawn(page);
        const action = Math.floor(rand() * 6);
        if (action <= 1) {
          const f = action === 0 ? 0.5 : 2;
          await page.click(f === 0.5 ? "#zoomIn" : "#zoomOut");
          const middle = (state.start + state.end) / 2;
          const half = ((state.end - state.start) * f) / 2;
          state.start = Math.max(0, middle - half);
          state.end = Math.min(fullEnd, middle + half);
        } else if (action === 2) {
          // Selecting the selected kind again is no change and draws nothing.
          const others = ["all", "compute", "exchange", "synchronization", "idle"].filter(
            (k) => k !== state.kind,
          );
          state.kind = others[Math.floor(rand() * others.length)];
          await page.selectOption("#kind", state.kind);
        } else if (action === 3) {
          const word = words[Math.floor(rand() * words.length)];
          const from = Math.floor(rand() * word.length);
          let text = rand() < 0.2 ? "" : word.slice(from, from + 1 + Math.floor(rand() * 4));
          // Filling in the same text is no input and draws nothing.
          if (text === (await page.inputValue("#search"))) text += "e";
          await page.fill("#search", text);
          state.search = text.toLowerCase();
        } else if (action === 4) {
          await page.click("#reset");
          Object.assign(state, { start: 0, end: fullEnd, search: "", kind: "all" });
        } else {
          innerWidth = 900 + Math.floor(rand() * 700);
          await page.setViewportSize({ width: innerWidth, height: 2000 });
        }
        what += ` action ${action} ${JSON.stringify(state)} width ${innerWidth}`;
      }
      const items = await drawn(page);
      const ref = reference(doc, state, innerWidth);
      assert.deepEqual(summaryOps(items), ref.summary, what);
      const rowLabels = items.filter((d) => d.canvas === "timeline" && d.op === "text" && d.x === 4);
      assert.deepEqual(
        rowLabels.map((d) => [d.text, d.y]),
        ref.timeline.map((row) => [String(row.tile), row.y + 11]),
        what,
      );
      const labels = items.filter((d) => d.canvas === "timeline" && d.op === "text" && d.y === 11);
      assert.deepEqual(
        labels.map((d) => [d.text, d.x]),
        [
          [ref.labels[0], 82],
          [ref.labels[1], ref.width - 70],
        ],
        what,
      );
      await checkPixels(page, ref, ref.timeline.map((_, i) => i), what);
      await checkClicks(page, ref, rand, what);
    }
    assert.deepEqual(page.errors, [], `seed ${seed}`);
    await page.close();
  }
});

test("a tall timeline scrolled, zoomed and resized draws and clicks by the rules", async () => {
  const rand = generator(99);
  const tiles = [];
  for (let t = 0; t < 300; ++t) {
    const samples = [];
    for (let i = 0; i < 12; ++i)
      samples.push({
        duration: 50 + Math.floor(rand() * 100),
        epoch: 0,
        kernel: "",
        kind: kKindNames[(t + i) % kKindNames.length],
        metadata: [],
        offset: i * 160 + (t % 7) * 10,
        operation: `op${i % 3}`,
        phase: 0,
      });
    tiles.push({ physicalTile: t, samples });
  }
  const doc = { clockHz: 1000, sampleCount: 3600, tileCount: 300, tiles };
  const page = await openDocument(doc, "tall.html");
  let fullEnd = 1;
  for (const t of tiles) for (const s of t.samples) fullEnd = Math.max(fullEnd, s.offset + s.duration);
  const state = { start: 0, end: fullEnd, search: "", kind: "all" };
  let innerWidth = 1280;
  const check = async (what) => {
    await settled(page);
    const rows = await rowsInView(page, tiles.length);
    assert.ok(rows.length > 10, `${what}: ${rows.length} rows in view`);
    const ref = reference(doc, state, innerWidth);
    await checkPixels(page, ref, rows, what);
    await checkClicks(page, ref, rand, what);
    // The canvas holds the view and a margin, never the whole timeline.
    const { bandHeight } = await timelineArea(page);
    const view = await page.evaluate(() => window.innerHeight);
    assert.ok(bandHeight <= 1.5 * view + 20, `${what}: canvas ${bandHeight} high`);
  };
  const scrollTo = (row) =>
    page.evaluate((row) => {
      const top = document.getElementById("timeline").getBoundingClientRect().top;
      window.scrollBy(0, top + 20 + 18 * row - 100);
    }, row);

  await scrollTo(0);
  await check("top");
  await scrollTo(250);
  await check("bottom");
  // Zoomed in at the bottom, the rows at the top were painted for the full range.
  await page.click("#zoomIn");
  state.start = fullEnd / 4;
  state.end = (fullEnd * 3) / 4;
  await check("zoomed, bottom");
  await scrollTo(120);
  await check("zoomed, middle");
  await scrollTo(0);
  await check("zoomed, top");
  // Nothing matches: every row in view is empty wherever it is.
  await page.fill("#search", "nothing matches this");
  state.search = "nothing matches this";
  await check("no match, top");
  await scrollTo(200);
  await check("no match, lower");
  await page.click("#reset");
  Object.assign(state, { start: 0, end: fullEnd, search: "" });
  await check("reset");
  // A resize keeps the scrolled place; small scrolls stay inside the band or move it.
  innerWidth = 1000;
  await page.setViewportSize({ width: innerWidth, height: 600 });
  await check("resized");
  for (let n = 0; n < 6; ++n) {
    await page.evaluate(() => window.scrollBy(0, 130));
    await check(`resized, scrolled ${n}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("more distinct samples than 16-bit key numbers hold keep their own filters", async () => {
  const samples = [];
  for (let i = 0; i < 66000; ++i)
    samples.push({
      duration: 10,
      epoch: 0,
      kernel: "",
      kind: kKindNames[i % kKindNames.length],
      metadata: [],
      offset: 10 * i,
      operation: `op${i}`,
      phase: 0,
    });
  const tiles = [{ physicalTile: 0, samples }];
  const doc = { clockHz: 1000, sampleCount: samples.length, tileCount: 1, tiles };
  const page = await openDocument(doc, "many-keys.html");
  const state = { start: 0, end: 660000, search: "", kind: "all" };
  // Keys past 65535 are the last samples': each search finds only its own.
  for (const search of ["op65999", "op65537", "op1"]) {
    await clearDrawn(page);
    await page.fill("#search", search);
    state.search = search;
    const items = await drawn(page);
    const ref = reference(doc, state, 1280);
    assert.deepEqual(summaryOps(items), ref.summary, search);
    await checkPixels(page, ref, [0], search);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
