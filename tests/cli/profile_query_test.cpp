// profile-query's options as a process: those for metadata, offsets and listed samples reach the
// engine (the JSON report equals the engine's for the same query), and the listing's text form.
#include <gtest/gtest.h>

#include "profile/query.h"
#include "profile/report_json.h"
#include "tests/testkit/run_process.h"
#include "tools/profile_writer.h"

namespace {

using kiv_fixtures::ProfileDraft;
using kiv_fixtures::SampleDraft;
using kiv_testkit::quiet;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;

// Two tiles with four samples at 1000 Hz, so the 500-cycle span is 500 ms. Sample "b" carries the
// key "layer" twice (values 2 and 9) alongside "dtype", and tile 2's "a" has no metadata, giving
// the metadata filters duplicate and missing keys to handle.
ProfileDraft metadata_profile() {
  // Every sample shares the kernel "k", so only operation, cycles and metadata vary between
  // samples.
  const auto sample = [](uint32_t start, uint32_t end, std::string operation,
                         std::vector<kiv_fixtures::MetadataDraft> metadata) {
    SampleDraft s;
    s.start_cycle = start;
    s.end_cycle = end;
    s.operation = std::move(operation);
    s.kernel = "k";
    s.metadata = std::move(metadata);
    return s;
  };
  ProfileDraft draft;
  draft.clock_hz = 1000;
  draft.tiles = {
      {1,
       {sample(0, 100, "a", {{"layer", "1"}}),
        sample(100, 300, "b", {{"layer", "2"}, {"dtype", "f16"}, {"layer", "9"}})}},
      {2, {sample(0, 50, "a", {}), sample(50, 500, "c", {{"layer", "1"}})}},
  };
  return draft;
}

// Each case runs the tool with `--json --limit 0` plus its own options. The output must equal,
// byte for byte, the engine's JSON for the `Query` the case builds, followed by a newline. A bare
// key (`layer`) becomes a null value, `layer=` becomes an empty-string value, and repeated
// `--metadata` options accumulate in the order given.
TEST(ProfileQuery, MetadataOffsetAndSampleOptionsReachTheEngine) {
  TempDir dir;
  const ProfileDraft draft = metadata_profile();
  const std::string path = write(dir, "m.prof", kiv_fixtures::write_profile(draft));
  using kiv_profile::Query;
  struct Case {
    std::vector<std::string> args;
    Query query;
  };
  // Starts from a default `Query` and applies one edit, so each case states only the fields its
  // options should change.
  const auto with = [](auto change) {
    Query q;
    change(q);
    return q;
  };
  const Case cases[] = {
      {{"--metadata", "layer"}, with([](Query& q) {
         q.steps.metadata = {{"layer", std::nullopt}};
       })},
      {{"--metadata", "layer=1"}, with([](Query& q) {
         q.steps.metadata = {{"layer", "1"}};
       })},
      {{"--metadata", "layer=9"}, with([](Query& q) {
         q.steps.metadata = {{"layer", "9"}};
       })},
      {{"--metadata", "layer", "--metadata", "dtype=f16"}, with([](Query& q) {
         q.steps.metadata = {{"layer", std::nullopt}, {"dtype", "f16"}};
       })},
      {{"--metadata", "layer="}, with([](Query& q) {
         q.steps.metadata = {{"layer", ""}};
       })},
      {{"--group-by", "metadata", "--metadata-key", "layer"}, with([](Query& q) {
         q.group_by = kiv_profile::GroupBy::Metadata;
         q.metadata_key = "layer";
       })},
      {{"--at-offset", "60"}, with([](Query& q) { q.samples.at_offset = 60; })},
      {{"--at-offset", "500"}, with([](Query& q) { q.samples.at_offset = 500; })},
      {{"--samples", "2"}, with([](Query& q) { q.sample_limit = 2; })},
      {{"--samples", "9", "--at-offset", "0", "--group-by", "tile"}, with([](Query& q) {
         q.sample_limit = 9;
         q.samples.at_offset = 0;
         q.group_by = kiv_profile::GroupBy::Tile;
       })},
  };
  // The expected side queries a report built straight from the draft, not from the written file,
  // so a difference in reading the file shows up as a mismatch here.
  const kiv_profile::ProfileReport report = kiv_fixtures::make_report(draft);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every group kept, as the engine's query keeps them.
    std::vector<std::string> args = {"profile-query", path, "--json", "--limit", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kiv_profile::to_json(kiv_profile::query(report, c.query)) + "\n");
  }
}

// Groups are ordered c, b, a here. Group "a" joins tile 1's 100 cycles and tile 2's 50 cycles into
// workCycles=150. The two listed samples are the longest: "c" with 450 cycles at offset 50 on tile
// 2, and "b" with 200 cycles at offset 100 on tile 1.
TEST(ProfileQuery, ListedSamplesInTheTextForm) {
  TempDir dir;
  const std::string path = write(dir, "m.prof", kiv_fixtures::write_profile(metadata_profile()));
  auto r = run_cli({"profile-query", path, "--samples", "2", "--group-by", "operation"}, quiet());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "tiles=2 matched=4/4 spanCycles=500 spanMs=500.000000\n"
            "name=\"c\" phases=1 tiles=1 samples=1 phaseCycles=450 workCycles=450 p95=450 "
            "max=450\n"
            "name=\"b\" phases=1 tiles=1 samples=1 phaseCycles=200 workCycles=200 p95=200 "
            "max=200\n"
            "name=\"a\" phases=1 tiles=2 samples=2 phaseCycles=100 workCycles=150 p95=50 max=100\n"
            "physicalTile=2 offset=50 duration=450 phase=0 epoch=0 kind=compute operation=\"c\" "
            "kernel=\"k\"\n"
            "physicalTile=1 offset=100 duration=200 phase=0 epoch=0 kind=compute operation=\"b\" "
            "kernel=\"k\"\n");
}

}  // namespace
