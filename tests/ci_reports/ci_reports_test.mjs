// profile-diff's CI forms read by the parsers CI tools use. The two runs of
// `kiv-fixture report-profiles` hold a regression, an improvement, an unchanged, an added and a
// removed operation, and unchanged operations with hostile names.
// - The Markdown summary is parsed as CommonMark with GFM (micromark, the parser whose GFM
//   follows GitHub's): the table's cells are compared with the comparison's --json document, and
//   its HTML holds no element that a name brought in.
// - The JUnit report is checked for well-formedness (fast-xml-parser's validator), read exactly
//   by a W3C DOM parser (@xmldom/xmldom), and read as CI does by test-results-parser.
// Both follow --limit; an empty comparison gives a summary without a table and a report with the
// whole run only; the gate's exit status is the same with them as without.
//
// usage: node ci_reports_test.mjs KIV_CLI KIV_FIXTURE SCRATCH_DIR
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { DOMParser } from "@xmldom/xmldom";
import { XMLValidator } from "fast-xml-parser";
import { micromark } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { toString } from "mdast-util-to-string";
import { parse as parseResults } from "test-results-parser";

const [cli, fixture, scratch] = process.argv.slice(2);
if (!cli || !fixture || !scratch) {
  console.error("usage: node ci_reports_test.mjs KIV_CLI KIV_FIXTURE SCRATCH_DIR");
  process.exit(2);
}
rmSync(scratch, { recursive: true, force: true });
mkdirSync(scratch, { recursive: true });
const env = { ...process.env, KIV_LOG: "off" };
execFileSync(fixture, ["report-profiles", scratch], { env });
const runs = [join(scratch, "base.prof"), join(scratch, "new.prof"), "--group-by", "operation"];

// Runs profile-diff with both CI forms; gives the comparison's JSON, both files and the status.
function diff(name, extra = []) {
  const markdown = join(scratch, `${name}.md`);
  const junit = join(scratch, `${name}.xml`);
  const run = spawnSync(cli, ["profile-diff", ...runs, ...extra, "--markdown", markdown,
    "--junit", junit, "--json"], { env, encoding: "utf8" });
  assert.equal(run.stderr, "");
  return { json: JSON.parse(run.stdout), status: run.status,
    markdown: readFileSync(markdown, "utf8"), junit: readFileSync(junit, "utf8"), junitPath: junit };
}

// Control characters as the Markdown shows them: their Unicode control pictures.
const pictured = (text) => text.replace(/[\u0000-\u001f]/g, (c) =>
  String.fromCodePoint(0x2400 + c.codePointAt(0))).replace(/\u007f/g, "\u2421");
// As the JUnit report carries them: pictures for what XML 1.0 forbids, U+FFFD for U+FFFE/FFFF.
const xmlSafe = (text) => text.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, (c) =>
  String.fromCodePoint(0x2400 + c.codePointAt(0))).replace(/[\ufffe\uffff]/g, "\ufffd");

const kMarks = { regressed: "▲", improved: "▼", inconclusive: "?", unchanged: "=", added: "+",
  removed: "\u2212" };
const figure = (side, member) => (side === null ? "-" : String(side[member]));

function markdownTable(markdown) {
  const tree = fromMarkdown(markdown, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] });
  const tables = tree.children.filter((n) => n.type === "table");
  return { tree, tables, rows: tables.length ? tables[0].children.map((row) =>
    row.children.map((cell) => toString(cell))) : [] };
}

// The elements of the summary's HTML: only those the summary itself writes.
function elements(markdown) {
  const html = micromark(markdown, { extensions: [gfm()], htmlExtensions: [gfmHtml()] });
  return new Set([...html.matchAll(/<([a-zA-Z][a-zA-Z0-9]*)/g)].map((m) => m[1].toLowerCase()));
}

function xmlDocument(text) {
  assert.equal(XMLValidator.validate(text), true);
  const errors = [];
  // A warning (xmldom notes each U+FFFD) is no error.
  const doc = new DOMParser({ onError: (level, message) =>
    level !== "warning" && errors.push(`${level}: ${message}`) })
    .parseFromString(text, "text/xml");
  assert.deepEqual(errors, []);
  return doc;
}

const cases = (doc) => Array.from(doc.getElementsByTagName("testcase"));

test("the Markdown summary parses into the comparison's cells", () => {
  const { json, markdown } = diff("all", ["--limit", "0"]);
  const { tables, rows } = markdownTable(markdown);
  assert.equal(tables.length, 1);
  assert.equal(json.metric, "critical");
  assert.deepEqual(rows[0], ["Operation", "Status", "Base critical", "New critical", "Change",
    "Change %", "p", "Span", "Work", "Critical tile"]);
  const statuses = Object.fromEntries(json.groups.map((g) => [g.name, g.status]));
  for (const [name, status] of [["mlp_up", "regressed"], ["attn", "improved"],
    ["norm", "unchanged"], ["extra", "added"], ["dropped", "removed"]])
    assert.equal(statuses[name], status, name);
  assert.equal(rows.length, json.groups.length + 1);
  json.groups.forEach((g, i) => {
    const percent = g.percent === null ? "-" : `${g.percent >= 0 ? "+" : ""}${g.percent.toFixed(2)}%`;
    assert.deepEqual(rows[i + 1], [
      pictured(g.name), `${kMarks[g.status]} ${g.status}${g.shifted ? ", shifted" : ""}`,
      figure(g.base, "criticalTileCycles"), figure(g.new, "criticalTileCycles"),
      `${g.change >= 0 ? "+" : ""}${g.change}`, percent, g.p === null ? "-" : String(g.p),
      `${figure(g.base, "phaseCycles")} → ${figure(g.new, "phaseCycles")}`,
      `${figure(g.base, "workCycles")} → ${figure(g.new, "workCycles")}`,
      `${figure(g.base, "criticalTile")} → ${figure(g.new, "criticalTile")}`,
    ], g.name);
  });
  // Every hostile name is one cell of its own row, shown as it is.
  const names = rows.slice(1).map((r) => r[0]);
  for (const hostile of json.groups.filter((g) => /[|`<>&\n\r\u0001*\[\-]/.test(g.name)))
    assert.ok(names.includes(pictured(hostile.name)), JSON.stringify(hostile.name));
  assert.ok(json.groups.filter((g) => /[|`<>&\n\r]/.test(g.name)).length >= 4);

  // Nothing but the summary's own elements: no script, no img, no link, no code.
  const seen = elements(markdown);
  for (const tag of seen)
    assert.ok(["h3", "p", "strong", "ul", "li", "table", "thead", "tbody", "tr", "th", "td", "em"]
      .includes(tag), `element <${tag}> in the summary`);
  assert.ok(seen.has("table"));

  // The whole run: its status and both sides' median spans.
  const whole = toString(markdownTable(markdown).tree.children[1]);
  assert.equal(json.total.status, "improved");
  assert.match(whole, new RegExp(`^Whole run: ▼ improved, span ${json.total.base} → ` +
    `${json.total.new} cycles, ${json.total.change} `));
});

test("the JUnit report reads as the comparison", async () => {
  const { json, junit, junitPath } = diff("all", ["--limit", "0"]);
  const doc = xmlDocument(junit);
  const suites = doc.getElementsByTagName("testsuite");
  assert.equal(suites.length, 1);
  const all = cases(doc);
  assert.equal(all.length, json.groups.length + 1);
  assert.equal(all[0].getAttribute("name"), "whole run");
  assert.equal(all[0].childNodes.length, 1);  // its figures only
  const failed = json.groups.filter((g) => g.status === "regressed");
  assert.equal(json.total.status, "improved");  // the whole run passes
  const skipped = json.groups.filter((g) => g.status === "added" || g.status === "removed");
  assert.equal(suites[0].getAttribute("failures"), String(failed.length));
  assert.equal(suites[0].getAttribute("skipped"), String(skipped.length));
  assert.equal(suites[0].getAttribute("tests"), String(all.length));
  json.groups.forEach((g, i) => {
    const c = all[i + 1];
    assert.equal(c.getAttribute("name"), xmlSafe(g.name));
    const failures = c.getElementsByTagName("failure");
    assert.equal(failures.length, g.status === "regressed" ? 1 : 0, g.name);
    assert.equal(c.getElementsByTagName("skipped").length, skipped.includes(g) ? 1 : 0, g.name);
    if (failures.length)
      assert.equal(failures[0].getAttribute("message"),
        `regressed: critical ${g.base.criticalTileCycles} -> ${g.new.criticalTileCycles} ` +
        `cycles, +${g.change} ` +
        `(+${g.percent.toFixed(2)}%), p=-`);
  });

  // As a CI reporter reads it.
  const result = parseResults({ type: "junit", files: [junitPath] });
  assert.equal(result.failed, failed.length);
  assert.equal(result.skipped, skipped.length);
  assert.equal(result.passed, all.length - failed.length - skipped.length);
  const read = new Map(result.suites[0].cases.map((c) => [String(c.name), c]));
  assert.equal(read.get("mlp_up").status, "FAIL");
  assert.match(read.get("mlp_up").failure, /^regressed: critical 100000 -> 110000 cycles/);
  assert.equal(read.get("extra").status, "SKIP");
  assert.equal(read.get("dropped").status, "SKIP");
  assert.equal(read.get("attn").status, "PASS");
  assert.equal(read.get("whole run").status, "PASS");
});

test("both follow --limit", () => {
  const { json, markdown, junit } = diff("limited", ["--limit", "2"]);
  assert.equal(json.groups.length, 2);
  assert.deepEqual(markdownTable(markdown).rows.slice(1).map((r) => r[0]),
    json.groups.map((g) => pictured(g.name)));
  assert.deepEqual(cases(xmlDocument(junit)).slice(1).map((c) => c.getAttribute("name")),
    json.groups.map((g) => xmlSafe(g.name)));
});

test("an empty comparison has no table and only the whole run", () => {
  const { json, markdown, junit } = diff("empty", ["--kernel", "no such kernel"]);
  assert.deepEqual(json.groups, []);
  assert.equal(markdownTable(markdown).tables.length, 0);
  assert.match(markdown, /No groups to compare\./);
  const all = cases(xmlDocument(junit));
  assert.deepEqual(all.map((c) => c.getAttribute("name")), ["whole run"]);
  const result = parseResults({ type: "junit", files: [join(scratch, "empty.xml")] });
  assert.equal(result.failed, 0);
  assert.equal(result.passed, 1);
});

test("the gate's exit status is the same with the CI forms", () => {
  const plain = spawnSync(cli, ["profile-diff", ...runs, "--fail-on-regression"], { env });
  assert.equal(plain.status, 3);
  assert.equal(diff("gate", ["--fail-on-regression"]).status, 3);
  assert.equal(diff("no-gate").status, 0);
});
