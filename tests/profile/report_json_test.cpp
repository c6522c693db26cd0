// The JSON form of the query report: the number format of its doubles against a table, and
// whole documents compared text for text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "profile/pretty_json.h"
#include "profile/query.h"
#include "profile/report_json.h"
#include "tools/profile_writer.h"

namespace {

using namespace kiv_profile;

// The table pins both notations: exponents from -5 through 15 print as plain decimals, with ".0"
// added to integral values, and anything outside that range prints as mantissa and exponent with
// an explicit "+" and no padded exponent digits, as 1e15 against 1e16 and 1e-5 against 9.99e-6
// show.
TEST(ReportJson, DoublesAreShortestRoundTripInTheTwoNotations) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {2.0, "2.0"},
      {0.00015, "0.00015"},
      {1e16, "1e+16"},
      {2.5e-7, "2.5e-7"},
      {1.6, "1.6"},
      {60.0, "60.0"},
      {0.0001, "0.0001"},
      {20.0 / 15.0, "1.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},  // exponent 15: still plain
      {1.5e15, "1500000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {9.999999999999998e15, "9999999999999998.0"},
      {1.2345e16, "1.2345e+16"},
      {1e-5, "0.00001"},  // exponent -5: still plain
      {1.25e-5, "0.0000125"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1330000000.0, "1330000000.0"},
      {0.002, "0.002"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    const std::string text = json_double(c.value);
    EXPECT_EQ(text, c.text);
    // Reading the text back with strtod must give the identical double, so no digit the value
    // needs is dropped; the table itself fixes that no extra digits are printed.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
  }
  // JSON has no literal for infinity or NaN, so both come out as null.
  EXPECT_EQ(json_double(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_double(std::nan("")), "null");
}

// Two back-to-back samples on tile 4: conv from cycle 10 to 60 and a kernel-less one from 60 to
// 160. The span is 160 - 10 = 150 cycles, which at 1,000,000 Hz is 0.15 ms, and offsets count from
// the earliest start, so conv covers 0 to 50 and the other 50 to 150.
TEST(ReportJson, WholeReportWithTheDefaultQuery) {
  kiv_fixtures::ProfileDraft draft;
  draft.clock_hz = 1'000'000;
  kiv_fixtures::SampleDraft a;
  a.start_cycle = 10;
  a.end_cycle = 60;
  a.kernel = "conv";
  // Copying keeps every other field equal, so the two samples differ only in cycles and kernel.
  kiv_fixtures::SampleDraft b = a;
  b.start_cycle = 60;
  b.end_cycle = 160;
  // An empty kernel name is reported under the group "(no kernel)".
  b.kernel = "";
  draft.tiles = {{4, {a, b}}};
  const QueryReport report = query(kiv_fixtures::make_report(draft), Query{});
  // The text is compared whole, so key order, two-space indentation and number forms all matter;
  // the default query lists no samples.
  EXPECT_EQ(to_json(report), R"json({
  "clockHz": 1000000,
  "tileCount": 1,
  "sampleCount": 2,
  "matchedSampleCount": 2,
  "profileSpanCycles": 150,
  "profileSpanMs": 0.15,
  "atOffset": null,
  "groups": [
    {
      "name": "(no kernel)",
      "dimensions": {},
      "sampleCount": 1,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 100,
      "phaseMs": 0.1,
      "workCycles": 100,
      "averageActiveTiles": 1.0,
      "meanCycles": 100.0,
      "p50Cycles": 100,
      "p95Cycles": 100,
      "maximumCycles": 100,
      "firstOffset": 50,
      "lastOffset": 150
    },
    {
      "name": "conv",
      "dimensions": {},
      "sampleCount": 1,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 50,
      "phaseMs": 0.05,
      "workCycles": 50,
      "averageActiveTiles": 1.0,
      "meanCycles": 50.0,
      "p50Cycles": 50,
      "p95Cycles": 50,
      "maximumCycles": 50,
      "firstOffset": 0,
      "lastOffset": 50
    }
  ],
  "samples": []
})json");
}

// A default QueryReport prints every count as 0 and every double as 0.0; at_offset prints as a
// number when set and as null otherwise, as the next document shows.
TEST(ReportJson, EmptyReportAndListedSamples) {
  QueryReport empty;
  empty.at_offset = 7;
  EXPECT_EQ(to_json(empty), R"json({
  "clockHz": 0,
  "tileCount": 0,
  "sampleCount": 0,
  "matchedSampleCount": 0,
  "profileSpanCycles": 0,
  "profileSpanMs": 0.0,
  "atOffset": 7,
  "groups": [],
  "samples": []
})json");

  QueryReport listed;
  listed.samples = {{3, 40, 9, 2, 1, "compute", "say \"hi\"\n</b>", "", {{"k\\", "\x01/é"}}},
                    {4, 0, 1, 0, 0, "idle", "", "", {}}};
  // A group with only a name and dimensions: its figures print as zeros and its dimensions as a
  // nested object, where an empty map prints as {}.
  GroupSummary g;
  g.name = "7";
  g.dimensions = {{"metadataKey", "layer"}, {"metadataValue", "7"}};
  listed.groups = {g};
  EXPECT_EQ(to_json(listed), R"json({
  "clockHz": 0,
  "tileCount": 0,
  "sampleCount": 0,
  "matchedSampleCount": 0,
  "profileSpanCycles": 0,
  "profileSpanMs": 0.0,
  "atOffset": null,
  "groups": [
    {
      "name": "7",
      "dimensions": {
        "metadataKey": "layer",
        "metadataValue": "7"
      },
      "sampleCount": 0,
      "tileCount": 0,
      "phaseCount": 0,
      "phaseCycles": 0,
      "phaseMs": 0.0,
      "workCycles": 0,
      "averageActiveTiles": 0.0,
      "meanCycles": 0.0,
      "p50Cycles": 0,
      "p95Cycles": 0,
      "maximumCycles": 0,
      "firstOffset": 0,
      "lastOffset": 0
    }
  ],
  "samples": [
    {
      "physicalTile": 3,
      "offset": 40,
      "duration": 9,
      "phase": 2,
      "epoch": 1,
      "kind": "compute",
      "operation": "say \"hi\"\n</b>",
      "kernel": "",
      "metadata": [
        {
          "name": "k\\",
          "value": "\u0001/é"
        }
      ]
    },
    {
      "physicalTile": 4,
      "offset": 0,
      "duration": 1,
      "phase": 0,
      "epoch": 0,
      "kind": "idle",
      "operation": "",
      "kernel": "",
      "metadata": []
    }
  ]
})json");
}

// Grouping by phase yields the dimensions epoch and phase, both printed as strings and ordered by
// key, so "epoch" precedes "phase"; the searched fragment includes the indentation of a group
// inside the groups array.
TEST(ReportJson, PhaseDimensionsAreOrderedByKey) {
  kiv_fixtures::SampleDraft s;
  s.end_cycle = 1;
  // Epoch is left at its default and prints as "0".
  s.phase = 2;
  kiv_fixtures::ProfileDraft draft;
  draft.tiles = {{0, {s}}};
  Query q;
  q.group_by = GroupBy::Phase;
  const std::string json = to_json(query(kiv_fixtures::make_report(draft), q));
  EXPECT_NE(json.find(R"json("dimensions": {
        "epoch": "0",
        "phase": "2"
      },)json"),
            std::string::npos)
      << json;
}

}  // namespace
