// Measures a page written by profile-render in headless Chromium (playwright-core of
// tests/browser): parse time, first drawing, each interaction and the script heap.
//
// Each interaction is timed once; the machine's load shows in the figures, so the floors at the
// end (the frame after a one-pixel change of the timeline canvas; after a reset of it that draws
// one pixel; after it is made narrower, as a window resize makes it, and one pixel drawn) say
// what any drawing costs at this canvas size.
//
// "Parsed" is the page script's first DOM lookup (document.getElementById), which comes right
// after the embedded document in the script. A drawing is done when the timeline's second range
// label is written (the last thing a timeline drawing writes); an interaction is timed from its
// event to the end of the first frame after that label. Times are milliseconds.
//
// usage: node profile_page.mjs PAGE.html [CHROMIUM]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
// The page tests' own launch flags, so the benchmark measures the browser they check.
const { kChromiumFlags } = await import(
  pathToFileURL(join(here, "../tests/browser/chromium.mjs")).href
);
const { chromium } = await import(
  pathToFileURL(join(here, "../tests/browser/node_modules/playwright-core/index.mjs")).href
);

const [pagePath, executable = "/usr/bin/chromium"] = process.argv.slice(2);
if (!pagePath) {
  console.error("usage: node profile_page.mjs PAGE.html [CHROMIUM]");
  process.exit(2);
}

// Runs in the page before its own script.
function instrument() {
  const t = (window.__bench = { parsed: 0, drawn: [], resizeAt: 0 });
  const lookup = Document.prototype.getElementById;
  Document.prototype.getElementById = function (id) {
    if (!t.parsed) t.parsed = performance.now();
    return lookup.call(this, id);
  };
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
    if (this.canvas.id === "timeline" && y === 11 && x !== 82) t.drawn.push(performance.now());
    return fillText.call(this, text, x, y, ...rest);
  };
  window.addEventListener("resize", () => (t.resizeAt = performance.now()), true);
  // Resolves at the end of the first frame after the count-th drawing.
  window.__framed = (count) =>
    new Promise((done) => {
      const poll = () => {
        if (t.drawn.length >= count)
          requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
        else requestAnimationFrame(poll);
      };
      poll();
    });
}

// Runs `act` in the page (a function source taking the document) and times it to the end of
// the drawing it causes and to the frame after that drawing.
async function timed(page, act) {
  return page.evaluate(async (source) => {
    const before = window.__bench.drawn.length;
    const t0 = performance.now();
    new Function("document", source)(document);
    const framed = await window.__framed(before + 1);
    return [window.__bench.drawn[before] - t0, framed - t0];
  }, act);
}

const userDataDir = mkdtempSync(join(tmpdir(), "kiv-profile-page-bench-"));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: executable,
  args: kChromiumFlags,
  headless: true,
  viewport: { width: 1280, height: 800 },
});
const results = [];
// A figure, or [to the end of the drawing, to the frame after it].
const report = (name, ms) => {
  results.push([name, ms]);
  const text = Array.isArray(ms)
    ? `drawn ${ms[0].toFixed(1).padStart(8)} ms, on screen ${ms[1].toFixed(1).padStart(8)} ms`
    : `${ms.toFixed(1).padStart(8)} ms`;
  console.log(`${name.padEnd(34)} ${text}`);
};
try {
  await context.addInitScript(instrument);
  const page = await context.newPage();
  page.setDefaultTimeout(600_000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const wall = Date.now();
  await page.goto(pathToFileURL(resolve(pagePath)).href, { waitUntil: "load" });
  const firstFrame = await page.evaluate(() => window.__framed(1));
  console.log(`load to first frame (wall clock)    ${String(Date.now() - wall).padStart(9)} ms`);
  const first = await page.evaluate((framed) => ({
    parsed: window.__bench.parsed,
    drawn: window.__bench.drawn[0],
    framed,
  }), firstFrame);
  report("parse (navigation to script)", first.parsed);
  report("first drawing after parse", [first.drawn - first.parsed, first.framed - first.parsed]);

  // The click and the interactions happen with the middle of the timeline in view.
  await page.evaluate(() => {
    const box = document.getElementById("timeline").getBoundingClientRect();
    window.scrollTo(0, window.scrollY + box.top + box.height / 2 - 400);
  });
  await page.evaluate(() => window.__framed(window.__bench.drawn.length));
  await page.waitForTimeout(200);
  const scroll = await page.evaluate(async () => {
    const before = window.__bench.drawn.length;
    const t0 = performance.now();
    window.scrollBy(0, 700);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    // A page that draws everything up front draws nothing on scroll.
    if (window.__bench.drawn.length === before) return performance.now() - t0;
    return (await window.__framed(before + 1)) - t0;
  });
  report("scroll by 700 px", scroll);
  // Scrolling on in steps of 120 px, each to the frame after it: the slowest and the median step.
  const steps = await page.evaluate(async () => {
    const times = [];
    for (let n = 0; n < 30; ++n) {
      const t0 = performance.now();
      window.scrollBy(0, 120);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      times.push(performance.now() - t0);
    }
    return times.sort((a, b) => a - b);
  });
  report("scroll 30 x 120 px: slowest step", steps[steps.length - 1]);
  report("scroll 30 x 120 px: median step", steps[steps.length >> 1]);

  // A click 4 px right of the axis on the row in the middle of the view: every tile's first
  // sample starts at offset 0.
  const click = await page.evaluate(async () => {
    const canvas = document.getElementById("timeline");
    const box = canvas.getBoundingClientRect();
    const row = Math.floor((400 - box.top - 20) / 18);
    const y = box.top + 20 + 18 * row + 6;
    const details = document.getElementById("details");
    const before = details.textContent;
    const t0 = performance.now();
    canvas.dispatchEvent(
      new MouseEvent("click", { bubbles: true, clientX: box.left + 86, clientY: y }),
    );
    const shown = performance.now();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    if (details.textContent === before) throw new Error("the click showed no details");
    return [shown - t0, performance.now() - t0];
  });
  report("click: details", click);

  const button = (id) => `document.getElementById("${id}").click();`;
  for (let i = 1; i <= 4; ++i) report(`zoom in #${i}`, await timed(page, button("zoomIn")));
  report("zoom out", await timed(page, button("zoomOut")));
  report("reset", await timed(page, button("reset")));
  for (const kind of ["compute", "exchange", "synchronization", "idle", "all"]) {
    const act = `const k=document.getElementById("kind");k.value="${kind}";
      k.dispatchEvent(new Event("change",{bubbles:true}));`;
    report(`kind ${kind}`, await timed(page, act));
  }
  // Search keystrokes one at a time, each to its frame, then cleared by reset.
  let text = "";
  for (const ch of "layer") {
    text += ch;
    const act = `const s=document.getElementById("search");s.value=${JSON.stringify(text)};
      s.dispatchEvent(new Event("input",{bubbles:true}));`;
    report(`search keystroke "${text}"`, await timed(page, act));
  }
  await timed(page, button("reset"));
  // Five characters typed as fast as the keyboard sends them, to the frame after the last
  // drawing (the page may coalesce keystrokes into fewer drawings).
  await page.focus("#search");
  const typed = await page.evaluate(() => {
    window.__typedFrom = performance.now();
    return window.__bench.drawn.length;
  });
  await page.keyboard.type("conv/");
  const typing = await page.evaluate(async (before) => {
    await window.__framed(before + 1);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    if (document.getElementById("search").value !== "conv/") throw new Error("typing lost");
    const drawings = window.__bench.drawn.length - before;
    return [performance.now() - window.__typedFrom, drawings];
  }, typed);
  report(`type "conv/" (${typing[1]} drawings)`, typing[0]);
  await timed(page, button("reset"));

  // What any change costs at this canvas size, whatever the script: the frame after a change of
  // one pixel of the timeline canvas, and after the canvas is reset at its size and one pixel
  // drawn (a new backing store, as after a window resize). The resizes below draw the page again.
  const floor = (act) =>
    page.evaluate(async (source) => {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t0 = performance.now();
      new Function("canvas", source)(document.getElementById("timeline"));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    }, act);
  report(
    "floor: one pixel of the timeline",
    await floor("canvas.getContext('2d').clearRect(canvas.width-1,canvas.height-1,1,1);"),
  );
  report(
    "floor: timeline reset, one pixel drawn",
    await floor("canvas.width=canvas.width;canvas.getContext('2d').fillRect(0,0,1,1);"),
  );
  report(
    "floor: timeline 280 px narrower, 1 px",
    await floor(`canvas.style.width=(canvas.width-280)+"px";canvas.width-=280;
      canvas.getContext('2d').fillRect(0,0,1,1);`),
  );

  for (const width of [1000, 1280]) {
    const before = await page.evaluate(() => window.__bench.drawn.length);
    await page.setViewportSize({ width, height: 800 });
    const ms = await page.evaluate(async (count) => {
      const end = await window.__framed(count + 1);
      const t0 = window.__bench.resizeAt;
      return [window.__bench.drawn[count] - t0, end - t0];
    }, before);
    report(`resize to ${width} px`, ms);
  }

  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");
  console.log(`script heap used                     ${(heap.usedSize / 1048576).toFixed(1).padStart(9)} MiB`);
  if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
