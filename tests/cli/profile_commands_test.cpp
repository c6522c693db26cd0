// profile-inspect, profile-query and profile-render as processes: exact result lines, the JSON
// report, the embedded page data, and the reports of unreadable profiles and outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/profile_input.h"
#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/profile_writer.h"
#include "tools/sample_profiles.h"

namespace {

using kiv_fixtures::ProfileDraft;
using kiv_fixtures::SampleDraft;
using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::read_text;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;

// True whenever `stat` succeeds, whether the path is a file or a directory.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// `kind` is left at its default, which the render test shows as "compute".
SampleDraft sample(uint32_t start, uint32_t end, std::string operation, std::string kernel,
                   uint32_t phase = 0, uint32_t epoch = 0) {
  SampleDraft s;
  s.start_cycle = start;
  s.end_cycle = end;
  s.operation = std::move(operation);
  s.kernel = std::move(kernel);
  s.phase = phase;
  s.epoch = epoch;
  return s;
}

// The sample profile (tools/sample_profiles.cpp) grouped by kernel: matmul unites (0, 400),
// (512, 1536) and (550, 1550) in phase 1; "(no kernel)" spans three phases; tile 2 wraps.
const std::string kHeader = "tiles=4 matched=10/10 spanCycles=1600 spanMs=0.001203\n";
// phaseCycles 1438 = 400 for (0, 400) plus 1550 - 512 = 1038 for the merged (512, 1536) and (550,
// 1550); workCycles 2424 = 400 + 1024 + 1000, the durations added without merging.
const std::string kMatmul =
    "name=\"matmul\" phases=1 tiles=3 samples=3 phaseCycles=1438 workCycles=2424 p95=1000 "
    "max=1024\n";
const std::string kConv =
    "name=\"conv3x3\" phases=1 tiles=2 samples=2 phaseCycles=400 workCycles=640 p95=240 max=400\n";
const std::string kNoKernel =
    "name=\"(no kernel)\" phases=3 tiles=2 samples=4 phaseCycles=372 workCycles=472 p95=100 "
    "max=272\n";
// The kernel name holds a quote, printed escaped.
const std::string kQuoted =
    "name=\"k\\\"q\" phases=1 tiles=1 samples=1 phaseCycles=50 workCycles=50 p95=50 max=50\n";

TEST(ProfileInspect, PrintsTheCensus) {
  TempDir dir;
  ProfileDraft empty;
  // Only the clock is set, so the census counts no tiles and no samples.
  empty.clock_hz = 5;
  const struct {
    std::vector<uint8_t> bytes;
    std::string line;
  } cases[] = {
      {kiv_fixtures::sample_profile(), "clockHz=1330000000 tiles=4 samples=10\n"},
      {kiv_fixtures::write_profile(empty), "clockHz=5 tiles=0 samples=0\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli({"profile-inspect", write(dir, "p.prof", c.bytes)}, quiet());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProfileCommands, UnreadableProfilesAreReportedByEveryCommand) {
  TempDir dir;
  ProfileDraft v4 = kiv_fixtures::sample_profile_draft();
  // Schema version 4 is refused as unsupported.
  v4.schema_version = 4;
  ProfileDraft bad_kind;
  SampleDraft s;
  // Kind 9 is not an enum value, and the report repeats the library message as its cause.
  s.kind = 9;
  bad_kind.tiles = {{0, {s}}};
  const std::string missing = dir.file("missing.prof");
  const struct {
    std::string path;
    std::string report;
  } cases[] = {
      {missing, "Error: No such file or directory (os error 2)\n"},
      {write(dir, "v4.prof", kiv_fixtures::write_profile(v4)),
       "Error: invalid package: unsupported profile schema version 4\n"},
      {write(dir, "kind.prof", kiv_fixtures::write_profile(bad_kind)),
       "Error: unknown schema enum value: Enum value or union discriminant 9 was not present in "
       "the schema.\n\nCaused by:\n    Enum value or union discriminant 9 was not present in the "
       "schema.\n"},
      {write(dir, "empty.prof", {}), ""},  // a Capnp error; its text is the library's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The same output path is checked after each command, so `profile-render` must leave nothing
    // behind.
    const std::string output = dir.file("out.html");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"profile-inspect", c.path},
          std::vector<std::string>{"profile-query", c.path, "--json"},
          std::vector<std::string>{"profile-render", c.path, "-o", output}}) {
      auto r = run_cli(args, quiet());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // An empty report means only the Cap'n Proto prefix is checked.
      if (c.report.empty()) {
        EXPECT_EQ(r.err.rfind("Error: Cap'n Proto error: ", 0), 0u) << r.err;
      } else {
        EXPECT_EQ(r.err, c.report);
      }
      EXPECT_FALSE(exists(output)) << "no page is written for an unreadable profile";
    }
  }
}

// In the header, spanMs is 1600 cycles at 1330000000 Hz: 1600 / 1.33e9 s, about 0.001203 ms.
TEST(ProfileQuery, TextReportOfTheSample) {
  TempDir dir;
  const std::string path = write(dir, "s.prof", kiv_fixtures::sample_profile());
  // By default groups are sorted by phaseCycles, highest first (1438, 400, 372, 50), and `--limit
  // 0` means no limit. `samples` gives 4, 3, 2, 1, and `name` is byte order, '(' < 'c' < 'k' <
  // 'm'.
  const struct {
    std::vector<std::string> options;
    std::string out;
  } cases[] = {
      {{}, kHeader + kMatmul + kConv + kNoKernel + kQuoted},
      {{"--limit", "0"}, kHeader + kMatmul + kConv + kNoKernel + kQuoted},
      {{"--limit", "1"}, kHeader + kMatmul},
      {{"--sort-by", "work-cycles", "--limit", "2"}, kHeader + kMatmul + kConv},
      {{"--sort-by", "samples"}, kHeader + kNoKernel + kMatmul + kConv + kQuoted},
      {{"--sort-by", "name"}, kHeader + kNoKernel + kConv + kQuoted + kMatmul},
      {{"--kind", "exchange"},
       "tiles=4 matched=2/10 spanCycles=1600 spanMs=0.001203\n"
       "name=\"(no kernel)\" phases=1 tiles=2 samples=2 phaseCycles=272 workCycles=372 p95=100 "
       "max=272\n"},
      {{"--tile", "7", "--tile", "7"},
       "tiles=4 matched=2/10 spanCycles=1600 spanMs=0.001203\n"
       "name=\"matmul\" phases=1 tiles=1 samples=1 phaseCycles=400 workCycles=400 p95=400 "
       "max=400\n" +
           kQuoted},
      {{"--tile", "7", "--phase", "2", "--group-by", "operation"},
       "tiles=4 matched=1/10 spanCycles=1600 spanMs=0.001203\n"
       "name=\"say \\\"hi\\\"\\tthen\" phases=1 tiles=1 samples=1 phaseCycles=50 workCycles=50 "
       "p95=50 max=50\n"},
      {{"--kernel", ""}, "tiles=4 matched=4/10 spanCycles=1600 spanMs=0.001203\n" + kNoKernel},
      {{"--operation-contains", ""}, kHeader + kMatmul + kConv + kNoKernel + kQuoted},
      {{"--operation-contains", "conv", "--group-by", "kind", "--sort-by", "name"},
       "tiles=4 matched=4/10 spanCycles=1600 spanMs=0.001203\n"
       "name=\"compute\" phases=1 tiles=2 samples=2 phaseCycles=400 workCycles=640 p95=240 "
       "max=400\n"
       "name=\"exchange\" phases=1 tiles=2 samples=2 phaseCycles=272 workCycles=372 p95=100 "
       "max=272\n"},
      {{"--kernel", "none-such"}, "tiles=4 matched=0/10 spanCycles=1600 spanMs=0.001203\n"},
      {{"--group-by", "tile", "--kind", "idle"},
       "tiles=4 matched=1/10 spanCycles=1600 spanMs=0.001203\n"
       "name=\"tile 5\" phases=1 tiles=1 samples=1 phaseCycles=50 workCycles=50 p95=50 max=50\n"},
  };
  // A repeated `--tile 7` matches the same 2 samples as one; `--kernel ""` matches the 4 samples
  // without a kernel, while `--operation-contains ""` matches all.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"profile-query", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(c.options));
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ProfileQuery, JsonReport) {
  ProfileDraft draft;
  draft.clock_hz = 2'000'000;
  // Tile 8 has no samples yet counts toward tileCount 2.
  draft.tiles = {{3, {sample(100, 300, "op", "k", 1, 2)}}, {8, {}}};
  TempDir dir;
  auto r = run_cli({"profile-query", write(dir, "p.prof", kiv_fixtures::write_profile(draft)),
                    "--group-by", "phase", "--json"},
                   quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  // 300 - 100 = 200 cycles at 2000000 Hz is 0.1 ms. The offsets are measured from the sample's
  // start at cycle 100, and "phase 1/2" is phase 1 of epoch 2, as the dimensions show.
  EXPECT_EQ(r.out, R"json({
  "clockHz": 2000000,
  "tileCount": 2,
  "sampleCount": 1,
  "matchedSampleCount": 1,
  "profileSpanCycles": 200,
  "profileSpanMs": 0.1,
  "atOffset": null,
  "groups": [
    {
      "name": "phase 1/2",
      "dimensions": {
        "epoch": "2",
        "phase": "1"
      },
      "sampleCount": 1,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 200,
      "phaseMs": 0.1,
      "workCycles": 200,
      "averageActiveTiles": 1.0,
      "meanCycles": 200.0,
      "p50Cycles": 200,
      "p95Cycles": 200,
      "maximumCycles": 200,
      "firstOffset": 0,
      "lastOffset": 200
    }
  ],
  "samples": []
}
)json");

  // Reuses the profile written above; a kernel filter that matches nothing still gives status 0
  // and empty arrays.
  auto none = run_cli({"profile-query", dir.file("p.prof"), "--kernel", "x", "--json"}, quiet());
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("\"matchedSampleCount\": 0,"), std::string::npos);
  EXPECT_NE(none.out.find("\"groups\": [],\n  \"samples\": []\n}\n"), std::string::npos);
}

// The document between "const data=" and the ";" that ends the statement.
std::string embedded_json(const std::string& page) {
  // Returns empty when the page has no `const data=`.
  const std::string start = "const data=";
  const size_t at = page.find(start);
  if (at == std::string::npos) return {};
  const size_t end = page.find(";\n", at);
  // The text between the marker and the first ";\n" after it.
  return page.substr(at + start.size(), end - at - start.size());
}

TEST(ProfileRender, EmbedsTheSortedEscapedDocument) {
  ProfileDraft draft;
  draft.clock_hz = 1000;
  // End 0x5 before start 0x10 forces the duration to wrap; kind 2 renders as "synchronization".
  SampleDraft hostile = sample(0x10, 0x5, "</script><b>&amp;\"\\\n</SCRIPT", "k&<>", 3, 1);
  hostile.kind = 2;
  // The value carries a control byte and the same placeholder text the page template uses.
  hostile.metadata = {{"a/b", "é\x01__PROFILE_JSON__"}};
  // Tile 11 is listed before tile 4 and stays first in the output, so tiles keep their order while
  // object members are sorted.
  draft.tiles = {{11, {sample(0x20, 0x30, "first", ""), hostile}}, {4, {}}};
  TempDir dir;
  const std::string out = dir.file("page.html");
  auto r = run_cli(
      {"profile-render", write(dir, "p.prof", kiv_fixtures::write_profile(draft)), "-o", out},
      quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "profile=" + dir.file("p.prof") + " tiles=2 output=" + out + "\n");
  // The durations are 0x30 - 0x20 = 16 and 0x5 - 0x10 = -11, which wraps to 4294967285. The
  // hostile offset is 0x10 - 0x20 = -16, which wraps to 4294967280, counted from the first
  // sample's start.
  const std::string page = read_text(out);
  // Offsets and durations wrap modulo 2^32; members sorted by key; "<", ">" and "&" escaped.
  EXPECT_EQ(
      embedded_json(page),
      R"json({"clockHz":1000,"sampleCount":2,"tileCount":2,"tiles":[{"physicalTile":11,"samples":[)json"
      R"json({"duration":16,"epoch":0,"kernel":"","kind":"compute","metadata":[],"offset":0,"operation":"first","phase":0},)json"
      R"json({"duration":4294967285,"epoch":1,"kernel":"k\u0026\u003c\u003e","kind":"synchronization",)json"
      R"json("metadata":[{"name":"a/b","value":"é\u0001__PROFILE_JSON__"}],"offset":4294967280,)json"
      R"json("operation":"\u003c/script\u003e\u003cb\u003e\u0026amp;\"\\\n\u003c/SCRIPT","phase":3}]},)json"
      R"json({"physicalTile":4,"samples":[]}]})json");
  // Only the template's own script element is closed; the placeholder is gone from the
  // template, and the text that merely looks like it stays inside the data.
  size_t closings = 0;
  // Counts every "</script>" in the page; the uppercase "</SCRIPT" in the data is escaped too.
  for (size_t at = page.find("</script>"); at != std::string::npos;
       at = page.find("</script>", at + 1))
    ++closings;
  EXPECT_EQ(closings, 1u);
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<title>KIV Profile</title>"), std::string::npos);
  EXPECT_EQ(page.find("__PROFILE_JSON__"), page.find("é\\u0001__PROFILE_JSON__") + 8);
}

TEST(ProfileRender, EmptyProfileMakesAValidPageAndOutputIsTruncated) {
  TempDir dir;
  ProfileDraft empty;
  empty.clock_hz = 0;
  const std::string out = dir.file("page.html");
  // Fills the output with 100000 'x' bytes beforehand, so any leftover of the old file would show.
  ASSERT_TRUE(kiv_support::write_file(out, std::vector<uint8_t>(100000, 'x')).ok());
  auto r = run_cli(
      {"profile-render", write(dir, "e.prof", kiv_fixtures::write_profile(empty)), "--output", out},
      quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = read_text(out);
  EXPECT_EQ(embedded_json(page),
            R"json({"clockHz":0,"sampleCount":0,"tileCount":0,"tiles":[]})json");
  // No run of 21 'x' bytes remains, so the old file was truncated, not written over in place.
  EXPECT_EQ(page.find('x' + std::string(20, 'x')), std::string::npos);
  // The page ends at its closing tag and newline, with none of the old bytes after it.
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

TEST(ProfileRender, UnwritableOutputIsTheBareSystemError) {
  TempDir dir;
  auto r = run_cli({"profile-render", write(dir, "s.prof", kiv_fixtures::sample_profile()), "-o",
                    dir.file("no/such/dir/page.html")},
                   quiet());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // As in object-link, a failed write is the bare OS error, without the path.
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

TEST(ProfileRender, PathsAreShownWithReplacementCharacters) {
  TempDir dir;
  // 0xFF, and 0xC3 with nothing after it, are not valid UTF-8 in these file names.
  const std::string profile = write(dir, "bad\xFF.prof", kiv_fixtures::sample_profile());
  const std::string out = dir.file("out\xC3.html");
  auto r = run_cli({"profile-render", profile, "-o", out}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  // Each bad byte prints as U+FFFD (EF BF BD), while the files keep their real names.
  EXPECT_EQ(r.out, "profile=" + dir.file("bad\xEF\xBF\xBD.prof") +
                       " tiles=4 output=" + dir.file("out\xEF\xBF\xBD.html") + "\n");
  // The page is written at the path exactly as given, not at the displayed one.
  EXPECT_TRUE(exists(out));
}

TEST(DisplayPath, ReplacesEachIllFormedSubsequenceOnce) {
  const struct {
    std::string path, shown;
  } cases[] = {
      {"plain/path.prof", "plain/path.prof"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two bytes, two replacements
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Each maximal ill-formed subpart becomes one U+FFFD. A valid start cut short (E2 82) counts
  // once, but after C0, ED or F4 a second byte outside the allowed range ends the subpart, so each
  // such byte is replaced on its own.
  for (const auto& c : cases) EXPECT_EQ(kiv_veded::display_path(c.path), c.shown);
}

}  // namespace
