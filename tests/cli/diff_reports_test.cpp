// profile-diff's CI forms from a comparison made by hand: the Markdown summary and the JUnit
// report of a regression, an improvement, an added and a removed group and of an empty
// comparison, and the escapes that keep a name from breaking either. The real readers are the
// ci_reports test's (tests/ci_reports).
#include <gtest/gtest.h>

#include <string>

#include "cli/diff_junit.h"
#include "cli/diff_markdown.h"

namespace {

using kiv_profile::Comparison;
using kiv_profile::DiffStatus;
using kiv_profile::GroupChange;
using kiv_profile::SideFigures;

// Fills the four figures the reports read from one side of a group; the first argument becomes
// phase_cycles, which both reports show in the Span column and as "span cycles".
SideFigures side(uint64_t span, uint64_t work, uint64_t critical, uint32_t critical_tile) {
  SideFigures s;
  s.phase_cycles = span;
  s.work_cycles = work;
  s.critical_tile_cycles = critical;
  s.critical_tile = critical_tile;
  return s;
}

// A side that is absent counts as 0 in the change, so "extra" gets +20000 (20000 - 0) and "a|b"
// gets -5000 (0 - 5000).
GroupChange group(std::string name, DiffStatus status, std::optional<SideFigures> base,
                  std::optional<SideFigures> next) {
  GroupChange g;
  g.name = std::move(name);
  g.status = status;
  g.base = base;
  g.next = next;
  // Of the default metric, the critical tile cycles.
  g.change = static_cast<int64_t>(next ? next->critical_tile_cycles : 0) -
             static_cast<int64_t>(base ? base->critical_tile_cycles : 0);
  // Percent is set only when there is a base with nonzero critical cycles, which avoids dividing
  // by zero. For mlp_up it is 100 * 10000 / 100000 = 10.0. For "extra" it stays unset, and the
  // Markdown row shows "-".
  if (base && base->critical_tile_cycles != 0)
    g.percent =
        100.0 * static_cast<double>(g.change) / static_cast<double>(base->critical_tile_cycles);
  return g;
}

// Builds one group of each status plus a whole-run total. The total's percent 100.0 / 15 is 10000
// of 150000, so the summary rounds it to +6.67%.
Comparison sample_comparison() {
  Comparison c;
  // Two profile names a side give the summary's "2 runs a side".
  c.base = {{"b1.prof", "b2.prof"}, {150'000, 150'000}, {8, 8}, 150'000, 8};
  c.next = {{"n1.prof", "n2.prof"}, {160'000, 160'000}, {9, 9}, 160'000, 9};
  c.total = {DiffStatus::Regressed, 150'000, 160'000, 10'000, 100.0 / 15, 0.0079};
  // The colon in this warning comes out as "\:" in Markdown but unchanged in the JUnit property.
  c.warnings = {"base and new clocks differ: 1 Hz and 2 Hz"};
  // The name "a|b" checks that a pipe cannot split a Markdown table cell.
  c.groups = {
      group("mlp_up", DiffStatus::Regressed, side(100'000, 400'000, 100'000, 0),
            side(110'000, 410'000, 110'000, 2)),
      group("attn", DiffStatus::Improved, side(50'000, 200'000, 50'000, 1),
            side(40'000, 160'000, 40'000, 1)),
      group("norm", DiffStatus::Unchanged, side(30'000, 120'000, 30'000, 0),
            side(40'000, 120'000, 30'000, 0)),
      group("extra", DiffStatus::Added, std::nullopt, side(20'000, 20'000, 20'000, 3)),
      group("a|b", DiffStatus::Removed, side(5'000, 5'000, 5'000, 0), std::nullopt),
  };
  // Only mlp_up carries a p, so every other row prints "-" in the p column.
  c.groups[0].p = 0.0079;
  // norm keeps equal critical cycles (30000 → 30000) but its span moves 30000 → 40000. The flag
  // shows up as "unchanged, shifted" in both reports.
  c.groups[2].shifted = true;
  c.regressed = true;
  c.tested = true;
  return c;
}

TEST(DiffMarkdown, SummaryOfEachKindOfGroup) {
  EXPECT_EQ(kiv_veded::diff_markdown(sample_comparison(), kiv_profile::GroupBy::Operation),
            "### profile-diff by operation\n\n"
            "**Whole run:** ▲ regressed, span 150000 → 160000 cycles, +10000 (+6.67%), p 0.0079; "
            "2 runs a side; groups judged on critical.\n\n"
            "- **Warning:** base and new clocks differ\\: 1 Hz and 2 Hz\n\n"
            "| Operation | Status | Base critical | New critical | Change | Change % | p | Span | "
            "Work | Critical tile |\n"
            "|:--|:--|--:|--:|--:|--:|--:|--:|--:|:-:|\n"
            "| mlp\\_up | ▲ regressed | 100000 | 110000 | +10000 | +10.00% | 0.0079 | "
            "100000 → 110000 | 400000 → 410000 | 0 → 2 |\n"
            "| attn | ▼ improved | 50000 | 40000 | -10000 | -20.00% | - | 50000 → 40000 | "
            "200000 → 160000 | 1 → 1 |\n"
            "| norm | = unchanged, shifted | 30000 | 30000 | +0 | +0.00% | - | 30000 → 40000 | "
            "120000 → 120000 | 0 → 0 |\n"
            "| extra | + added | - | 20000 | +20000 | - | - | - → 20000 | - → 20000 | - → 3 |\n"
            "| a\\|b | − removed | 5000 | - | -5000 | -100.00% | - | 5000 → - | 5000 → - | "
            "0 → - |\n");
}

// With nothing but zeros there is no base to divide by, so the whole-run percent reads "-". One
// profile a side prints the singular "1 run a side".
TEST(DiffMarkdown, EmptyComparisonHasNoTable) {
  Comparison c;
  c.base = {{"b.prof"}, {0}, {0}, 0, 0};
  c.next = {{"n.prof"}, {0}, {0}, 0, 0};
  EXPECT_EQ(kiv_veded::diff_markdown(c, kiv_profile::GroupBy::Kernel),
            "### profile-diff by kernel\n\n"
            "**Whole run:** = unchanged, span 0 → 0 cycles, +0 (-), p -; 1 run a side; groups "
            "judged on critical.\n\n"
            "No groups to compare.\n");
}

// Each case pairs raw text with the exact Markdown expected. Markdown punctuation gets a
// backslash, including "-". LF, CR, TAB, NUL and DEL become control pictures. A stray 0xFF byte
// becomes U+FFFD. é and U+2028 pass through as they are. The NUL case is built with an explicit
// length of 8 so the embedded zero byte survives.
TEST(DiffMarkdown, TextIsEscapedToShowExactlyIt) {
  const struct {
    std::string text, markdown;
  } cases[] = {
      {"plain name 7", "plain name 7"},
      {"a|b", "a\\|b"},
      {"`x` ``y``", "\\`x\\` \\`\\`y\\`\\`"},
      {"<b>&amp;", "\\<b\\>\\&amp\\;"},
      {"*em* _u_ [l](u) ~s~ \\", "\\*em\\* \\_u\\_ \\[l\\]\\(u\\) \\~s\\~ \\\\"},
      {"l\nr\r\t", "l\u240Ar\u240D\u2409"},
      {std::string("nul\0del\x7F", 8), "nul\u2400del\u2421"},
      {"bad \xFF utf-8", "bad \uFFFD utf\\-8"},
      {"é \u2028", "é \u2028"},
  };
  for (const auto& c : cases) {
    std::string out;
    kiv_veded::append_markdown_text(out, c.text);
    EXPECT_EQ(out, c.markdown) << c.text;
  }
}

// Expected counts come from the sample. Tests is 6: the whole run plus five groups. Failures is 2:
// the regressed whole run and mlp_up. Skipped is 2: the added and the removed group. Both
// testsuites and testsuite carry these counts.
TEST(DiffJunit, ReportOfEachKindOfGroup) {
  const std::string xml =
      kiv_veded::diff_junit(sample_comparison(), kiv_profile::GroupBy::Operation);
  const std::string counts = R"( tests="6" failures="2" errors="0" skipped="2")";
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"profile-diff\"" + counts +
      ">\n";
  // The header must open the document exactly, not merely appear somewhere in it.
  EXPECT_EQ(xml.substr(0, head.size()), head);
  EXPECT_NE(xml.find("<testsuite name=\"profile-diff by operation\"" + counts + " time=\"0\">"),
            std::string::npos);
  EXPECT_NE(xml.find("<property name=\"warning\" value=\"base and new clocks differ: 1 Hz and 2 "
                     "Hz\"/>"),
            std::string::npos);
  EXPECT_NE(xml.find("<property name=\"metric\" value=\"critical\"/>"), std::string::npos);
  // The whole run's testcase uses classname "profile-diff", while groups use
  // "profile-diff.operation". The arrow is written "->" with its ">" escaped.
  EXPECT_NE(xml.find("<testcase classname=\"profile-diff\" name=\"whole run\" time=\"0\">"
                     "<failure type=\"regressed\" message=\"regressed: span 150000 -&gt; 160000 "
                     "cycles, +10000 (+6.67%), p=0.0079\"/><system-out>"),
            std::string::npos)
      << xml;
  // Newlines inside system-out are written as "&#10;", so each expected prefix stays on one line.
  const struct {
    std::string name, inner;  // what the test case holds before its figures
  } cases[] = {
      {"mlp_up",
       "<failure type=\"regressed\" message=\"regressed: critical 100000 -&gt; 110000 cycles, "
       "+10000 (+10.00%), p=0.0079\">"},
      {"attn",
       "<system-out>improved: critical 50000 -&gt; 40000 cycles, -10000 (-20.00%), p=-&#10;"
       "critical tile cycles 50000 -&gt; 40000&#10;span cycles 50000 -&gt; 40000&#10;"},
      {"norm",
       "<system-out>unchanged: critical 30000 -&gt; 30000 cycles, +0 (+0.00%), p=-, shifted&#10;"},
      {"extra", "<skipped message=\"added: only in the new runs\"/><system-out>"},
      {"a|b", "<skipped message=\"removed: only in the base runs\"/><system-out>"},
  };
  for (const auto& c : cases) {
    // The names here need no XML escaping, "a|b" included, so they are spliced in raw.
    EXPECT_NE(xml.find("<testcase classname=\"profile-diff.operation\" name=\"" + c.name +
                       "\" time=\"0\">" + c.inner),
              std::string::npos)
        << c.name << "\n"
        << xml;
  }
  EXPECT_TRUE(xml.ends_with("</testcase>\n  </testsuite>\n</testsuites>\n"));
}

// An empty comparison still reports the whole run, so exactly one testcase is expected.
TEST(DiffJunit, EmptyComparisonIsTheWholeRunOnly) {
  Comparison c;
  c.base = {{"b.prof"}, {0}, {0}, 0, 0};
  c.next = {{"n.prof"}, {0}, {0}, 0, 0};
  const std::string xml = kiv_veded::diff_junit(c, kiv_profile::GroupBy::Kernel);
  EXPECT_NE(xml.find(R"( tests="1" failures="0" errors="0" skipped="0")"), std::string::npos);
  size_t cases = 0;
  // Searching again from at + 1 moves past the match just counted, so each "<testcase" is counted
  // once.
  for (size_t at = xml.find("<testcase"); at != std::string::npos;
       at = xml.find("<testcase", at + 1))
    ++cases;
  EXPECT_EQ(cases, 1u);
}

// Quotes and apostrophes are escaped, and so is the ">" of "]]>". TAB, LF and CR become character
// references, while other C0 controls become control pictures. U+FFFE and U+FFFF become U+FFFD.
// Each invalid byte, 0xFF and 0xC0 alike, becomes its own U+FFFD.
TEST(DiffJunit, TextIsEscapedAndForbiddenCharactersReplaced) {
  const struct {
    std::string text, xml;
  } cases[] = {
      {"plain", "plain"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      {"]]> &amp;", "]]&gt; &amp;amp;"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {std::string("\0\x01\x0B\x1F", 4), "\u2400\u2401\u240B\u241F"},
      {"\x7F é \u2028", "\x7F é \u2028"},  // allowed in XML 1.0
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", "\uFFFD\uFFFD\uFFFD"},
      {"bad \xFF\xC0 end", "bad \uFFFD\uFFFD end"},
  };
  for (const auto& c : cases) {
    std::string out;
    kiv_veded::append_xml_escaped(out, c.text);
    EXPECT_EQ(out, c.xml) << c.text;
  }
}

}  // namespace
