// The query engine on small hand-made profiles (one fault each), and on random profiles against
// a plain reference that follows the definitions word for word.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "profile/query.h"
#include "profile/query_rules.h"
#include "support/owned_fd.h"
#include "tests/profile/query_testing.h"
#include "tools/profile_writer.h"

namespace {

using kiv_fixtures::make_report;
using kiv_fixtures::MetadataDraft;
using kiv_fixtures::ProfileDraft;
using kiv_fixtures::SampleDraft;
using kiv_fixtures::TileDraft;
using namespace kiv_profile;
using kiv_profile_testing::Interval;
using kiv_profile_testing::percentile;
using kiv_profile_testing::union_length;

// The four step kinds as the numbers a draft stores. KindsMapByNumber checks that 0 to 3 are named
// exchange, compute, synchronization and idle in that order, and reference_kind_name indexes its
// names in the same order.
constexpr uint16_t kExchange = 0, kCompute = 1, kSync = 2, kIdle = 3;

// Builds one sample draft with defaults: kernel "k", phase 0, compute, operation "op" and no
// metadata. Most tests then state only the start and end cycles. The epoch keeps the draft's
// default, and tests that need another epoch set it afterwards.
SampleDraft smp(uint32_t start, uint32_t end, std::string kernel = "k", uint32_t phase = 0,
                uint16_t kind = kCompute, std::string operation = "op",
                std::vector<MetadataDraft> metadata = {}) {
  SampleDraft s;
  s.start_cycle = start;
  s.end_cycle = end;
  s.kernel = std::move(kernel);
  s.phase = phase;
  s.kind = kind;
  s.operation = std::move(operation);
  s.metadata = std::move(metadata);
  return s;
}

// The default clock of 1 MHz makes 1000 cycles one millisecond.
ProfileDraft profile(std::vector<TileDraft> tiles, uint64_t clock_hz = 1'000'000) {
  ProfileDraft draft;
  draft.clock_hz = clock_hz;
  draft.tiles = std::move(tiles);
  return draft;
}

// The profile written and read back: its texts pooled, its samples sharing step shapes.
kiv_profile::ProfileReport read_back(const ProfileDraft& draft) {
  // The draft is serialized to bytes, so this path exercises both the writer and the reader,
  // unlike make_report.
  const std::vector<uint8_t> bytes = kiv_fixtures::write_profile(draft);
  // The bytes go into an anonymous in-memory file, so the reader parses exactly what a profile
  // file would hold without touching the filesystem.
  const int fd = memfd_create("profile", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing leaves the file offset at the end. Rewinding puts it back at the first byte before the
  // descriptor is handed to the reader.
  lseek(fd, 0, SEEK_SET);
  auto report = kiv_profile::ProfileReport::read(kiv_support::OwnedFd(fd));
  // A failed read throws with the reader's message, so the calling test fails there instead of
  // going on without a report.
  if (!report.ok()) throw std::runtime_error(report.error().message());
  return std::move(report).value();
}

// Queries a report built directly in memory, without a write and read round trip. The default
// Query groups by kernel and sorts by phase cycles, as DefaultQuery checks.
QueryReport run(const ProfileDraft& draft, const Query& q = {}) {
  return query(make_report(draft), q);
}

// Group names in report order, so one vector comparison checks grouping, sorting and limit
// together.
std::vector<std::string> names(const QueryReport& report) {
  std::vector<std::string> out;
  for (const GroupSummary& g : report.groups) out.push_back(g.name);
  return out;
}

// A linear search by name. An absent group throws, which fails the calling test instead of
// returning a dangling reference.
const GroupSummary& group(const QueryReport& report, std::string_view name) {
  for (const GroupSummary& g : report.groups)
    if (g.name == name) return g;
  throw std::runtime_error("no group " + std::string(name));
}

// Every filter is unset by default. A sample_limit of 0 lists no samples, and the last check of
// LongestSamplesAreListedWithTieBreaks relies on that.
TEST(Query, DefaultQuery) {
  const Query q;
  EXPECT_EQ(q.group_by, GroupBy::Kernel);
  EXPECT_EQ(q.sort_by, SortBy::PhaseCycles);
  EXPECT_FALSE(q.steps.kind || q.steps.kernel || q.steps.operation_contains || q.metadata_key ||
               q.samples.at_offset || q.limit);
  EXPECT_TRUE(q.samples.tiles.empty() && q.steps.phases.empty() && q.steps.metadata.empty());
  EXPECT_EQ(q.sample_limit, 0u);
}

TEST(Query, EmptyProfileHasNoGroupsAndZeroSpan) {
  const QueryReport report = run(profile({}));
  EXPECT_EQ(report.tile_count, 0u);
  EXPECT_EQ(report.sample_count, 0u);
  EXPECT_EQ(report.profile_span_cycles, 0u);
  EXPECT_EQ(report.profile_span_ms, 0.0);
  EXPECT_TRUE(report.groups.empty());
  EXPECT_TRUE(report.samples.empty());

  // Tiles without samples still count toward tile_count but add nothing to the span.
  const QueryReport only_empty_tiles = run(profile({{4, {}}, {5, {}}}));
  EXPECT_EQ(only_empty_tiles.tile_count, 2u);
  EXPECT_EQ(only_empty_tiles.profile_span_cycles, 0u);
}

TEST(Query, ZeroClockGivesZeroMilliseconds) {
  // With a clock of 0 every millisecond figure is 0.0 instead of a division by zero, while cycle
  // counts are still reported.
  const QueryReport report = run(profile({{0, {smp(0, 500)}}}, 0));
  EXPECT_EQ(report.profile_span_cycles, 500u);
  EXPECT_EQ(report.profile_span_ms, 0.0);
  EXPECT_EQ(report.groups.at(0).phase_ms, 0.0);
  EXPECT_EQ(report.clock_hz, 0u);
}

TEST(Query, OffsetsAndDurationsWrapModulo2To32) {
  Query q;
  q.sample_limit = 10;
  // Tile 1's base is its first sample's start, 100. The sample (95, 100) has offset 95 - 100 mod
  // 2^32 = 2^32 - 5 and duration 5. The sample (0xFFFFFFF0, 0x10) has duration 0x10 - 0xFFFFFFF0
  // mod 2^32 = 32.
  const QueryReport report =
      run(profile({{1, {smp(100, 200), smp(95, 100), smp(0xFFFFFFF0, 0x10)}}}), q);
  ASSERT_EQ(report.samples.size(), 3u);
  // Listed by duration: 100, 32, 5.
  EXPECT_EQ(report.samples[0].offset, 0u);
  EXPECT_EQ(report.samples[0].duration, 100u);
  EXPECT_EQ(report.samples[1].offset, 0xFFFFFFF0u - 100);
  EXPECT_EQ(report.samples[1].duration, 32u);
  EXPECT_EQ(report.samples[2].offset, (uint64_t{1} << 32) - 5);  // 5 cycles before the base
  EXPECT_EQ(report.samples[2].duration, 5u);
  // The span is the largest offset + duration, taken in 64 bits: (2^32 - 5) + 5 = 2^32, which does
  // not fit in 32 bits.
  EXPECT_EQ(report.profile_span_cycles, uint64_t{1} << 32);
  // The duration helper on its own also wraps the end past the start.
  EXPECT_EQ(duration(make_report(profile({{0, {smp(0xFFFFFFF0, 0x10)}}})).tiles[0].samples[0]),
            32u);
}

TEST(Query, SpanCountsEverySampleAndTakesTheLongestTile) {
  Query q;
  // This kernel filter matches nothing, yet the span still covers every sample. Tile 1 reaches
  // offset 100 + 500 = 600, which is longer than tile 2's 200. At 2 MHz, 600 cycles are 0.3 ms.
  q.steps.kernel = "none-such";
  const QueryReport report =
      run(profile({{1, {smp(1000, 1100), smp(1100, 1600)}}, {2, {smp(7, 207)}}}, 2'000'000), q);
  EXPECT_EQ(report.matched_sample_count, 0u);
  EXPECT_EQ(report.profile_span_cycles, 600u);
  EXPECT_DOUBLE_EQ(report.profile_span_ms, 0.3);
}

TEST(Query, UnionLength) {
  const struct {
    std::vector<Interval> intervals;
    uint64_t length;
  } cases[] = {
      {{}, 0},
      {{{0, 10}, {10, 20}}, 20},
      {{{5, 15}, {0, 10}}, 15},
      {{{0, 5}, {10, 12}}, 7},
      {{{0, 100}, {10, 20}, {50, 60}}, 100},
      {{{3, 3}}, 0},
      {{{10, 20}, {10, 12}, {0, 1}}, 11},
  };
  // The cases cover touching intervals merging, order not mattering, a gap (5 + 2 = 7),
  // containment, an empty interval adding nothing, and [0,1) with [10,20) giving 11.
  for (const auto& c : cases) EXPECT_EQ(union_length(c.intervals), c.length);
}

TEST(Query, PhaseCyclesUniteTheGroupsIntervalsPerPhase) {
  // Touching intervals of one tile count 20.
  EXPECT_EQ(run(profile({{1, {smp(0, 10), smp(10, 20)}}})).groups.at(0).phase_cycles, 20u);
  // (0, 10) on one tile and (5, 15) on another count 15 (a padding sample puts the second at
  // offset 5); 20 cycles of work over 15 cycles is 4/3 tiles busy on average.
  const QueryReport overlap =
      run(profile({{1, {smp(0, 10)}}, {2, {smp(100, 100, "pad"), smp(105, 115)}}}));
  const GroupSummary& k = group(overlap, "k");
  EXPECT_EQ(k.phase_cycles, 15u);
  EXPECT_EQ(k.work_cycles, 20u);
  EXPECT_DOUBLE_EQ(k.average_active_tiles, 20.0 / 15.0);
  EXPECT_EQ(k.tile_count, 2u);
  // The same intervals in different phases (or epochs) are not united.
  SampleDraft other_epoch = smp(10, 20);
  other_epoch.epoch = 1;
  // The three samples fall under the keys (phase 0, epoch 0), (1, 0) and (0, 1). Each key's union
  // is 10 cycles, and the sum is 30.
  const QueryReport phases = run(profile({{1, {smp(0, 10), smp(0, 10, "k", 1), other_epoch}}}));
  EXPECT_EQ(phases.groups.at(0).phase_cycles, 30u);
  EXPECT_EQ(phases.groups.at(0).phase_count, 3u);
  // Zero-length samples only: no busy cycles, no division by zero.
  const GroupSummary idle = run(profile({{1, {smp(5, 5)}}})).groups.at(0);
  EXPECT_EQ(idle.phase_cycles, 0u);
  EXPECT_EQ(idle.average_active_tiles, 0.0);
  EXPECT_EQ(idle.mean_cycles, 0.0);
}

TEST(Query, Percentiles) {
  const struct {
    std::vector<uint32_t> durations;  // in arrival order
    uint32_t p50, p95, maximum;
    double mean;
  } cases[] = {
      {{7, 1, 10, 3, 5, 2, 9, 4, 8, 6}, 5, 9, 10, 5.5},
      {{42}, 42, 42, 42, 42.0},
      {{90, 30, 70, 50}, 50, 70, 90, 60.0},
      {{0, 0}, 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<SampleDraft> samples;
    uint32_t at = 0;
    for (uint32_t d : c.durations) {
      // Starts 1000 cycles apart keep the samples from overlapping, so each duration is exactly
      // the listed value. For example, the ten durations 1 to 10 have mean 55 / 10 = 5.5.
      samples.push_back(smp(at, at + d));
      at += 1000;
    }
    const GroupSummary g = run(profile({{0, samples}})).groups.at(0);
    EXPECT_EQ(g.p50_cycles, c.p50);
    EXPECT_EQ(g.p95_cycles, c.p95);
    EXPECT_EQ(g.maximum_cycles, c.maximum);
    EXPECT_DOUBLE_EQ(g.mean_cycles, c.mean);
    std::vector<uint32_t> sorted = c.durations;
    std::sort(sorted.begin(), sorted.end());
    // percentile takes an already sorted vector, so the test sorts a copy before checking the
    // helper against the same expectations.
    EXPECT_EQ(percentile(sorted, 50), c.p50);
    EXPECT_EQ(percentile(sorted, 95), c.p95);
  }
  EXPECT_EQ(percentile({}, 50), 0u);
  const std::vector<uint32_t> two = {1, 2};
  EXPECT_EQ(percentile(two, 100), 2u);
  EXPECT_EQ(percentile(two, 99), 1u);
}

TEST(Query, CyclesToMilliseconds) {
  EXPECT_EQ(cycles_to_ms(123, 0), 0.0);
  // 2,660,000 cycles at 1.33 GHz is exactly 2 ms.
  EXPECT_EQ(cycles_to_ms(2'660'000, 1'330'000'000), 2.0);
  EXPECT_EQ(cycles_to_ms(1, 3), 1000.0 / 3.0);
  // The expected value converts the cycles to double before multiplying by 1000, so UINT64_MAX
  // does not wrap around in integer arithmetic.
  EXPECT_EQ(cycles_to_ms(UINT64_MAX, 1), static_cast<double>(UINT64_MAX) * 1000.0);
}

TEST(Query, GroupNamesAndDimensions) {
  // One sample carries all the dimensions at once: empty kernel, phase 3, epoch 1, sync kind, and
  // two "layer" entries, so that each grouping below names it differently.
  SampleDraft meta = smp(0, 1, "", 3, kSync, "op a", {{"layer", "7"}, {"layer", "8"}});
  meta.epoch = 1;
  const ProfileDraft draft = profile({{17, {meta}}});
  const struct {
    GroupBy group_by;
    std::optional<std::string> metadata_key;
    std::string name;
    Dimensions dimensions;
  } cases[] = {
      {GroupBy::Kind, {}, "synchronization", {}},
      {GroupBy::Kernel, {}, "(no kernel)", {}},
      {GroupBy::Operation, {}, "op a", {}},
      {GroupBy::Phase, {}, "phase 3/1", {{"epoch", "1"}, {"phase", "3"}}},
      {GroupBy::Tile, {}, "tile 17", {{"physicalTile", "17"}}},
      // The first entry under the key wins.
      {GroupBy::Metadata, "layer", "7", {{"metadataKey", "layer"}, {"metadataValue", "7"}}},
      // A step without the entry has no metadataValue dimension.
      {GroupBy::Metadata, "absent", "(missing)", {{"metadataKey", "absent"}}},
      // No key means the empty name.
      {GroupBy::Metadata, {}, "(missing)", {{"metadataKey", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.group_by = c.group_by;
    q.metadata_key = c.metadata_key;
    const QueryReport report = run(draft, q);
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].name, c.name);
    EXPECT_EQ(report.groups[0].dimensions, c.dimensions);
    GroupName name;
    // group_of is called directly on the same sample from tile 17 and must agree with the name and
    // dimensions the full query reports.
    group_of(q, 17, make_report(draft).tiles[0].samples[0], &name);
    EXPECT_EQ(name.name, c.name);
    EXPECT_EQ(name.dimensions, c.dimensions);
  }
}

TEST(Query, GroupsAreFoundByName) {
  // An empty kernel and a kernel literally named "(no kernel)" share the group "(no kernel)".
  // A step without the metadata entry is "(missing)" with no metadataValue, and one whose value
  // is literally "(missing)" is a group of its own, named with the value in quotes.
  const ProfileDraft draft = profile({{1,
                                       {smp(0, 1, ""), smp(1, 3, "(no kernel)"),
                                        smp(3, 6, "x", 0, kCompute, "op", {{"m", "(missing)"}}),
                                        smp(6, 10, "y", 0, kCompute, "op", {{"m", "7"}})}}});
  // Phase cycles are y 4, "(no kernel)" 1 + 2 = 3 (the intervals 0..1 and 1..3 touch) and x 3. The
  // tie at 3 goes to the smaller first offset, 0 against 3, so "(no kernel)" comes before x.
  EXPECT_EQ(names(run(draft)), (std::vector<std::string>{"y", "(no kernel)", "x"}));
  EXPECT_EQ(group(run(draft), "(no kernel)").sample_count, 2u);
  Query q;
  q.group_by = GroupBy::Metadata;
  q.metadata_key = "m";
  q.sort_by = SortBy::Name;
  const QueryReport by_metadata = run(draft, q);
  ASSERT_EQ(by_metadata.groups.size(), 3u);
  // Sorted by name, the quoted name comes first because '"' precedes '(' and '(' precedes '7'. The
  // unquoted "(missing)" group holds the two samples that have no "m" entry.
  EXPECT_EQ(names(by_metadata), (std::vector<std::string>{"\"(missing)\"", "(missing)", "7"}));
  EXPECT_EQ(by_metadata.groups[0].dimensions,
            (Dimensions{{"metadataKey", "m"}, {"metadataValue", "(missing)"}}));
  EXPECT_EQ(by_metadata.groups[0].sample_count, 1u);
  EXPECT_EQ(by_metadata.groups[1].dimensions, (Dimensions{{"metadataKey", "m"}}));
  EXPECT_EQ(by_metadata.groups[1].sample_count, 2u);
  EXPECT_EQ(by_metadata.groups[2].dimensions,
            (Dimensions{{"metadataKey", "m"}, {"metadataValue", "7"}}));
}

TEST(Query, KindsMapByNumber) {
  const ProfileDraft draft = profile({{1,
                                       {smp(0, 1, "k", 0, kExchange), smp(1, 3, "k", 0, kCompute),
                                        smp(3, 6, "k", 0, kSync), smp(6, 10, "k", 0, kIdle)}}});
  Query q;
  q.group_by = GroupBy::Kind;
  q.sort_by = SortBy::WorkCycles;
  // The four kinds have work 1, 2, 3 and 4 cycles, so sorting by work descending lists idle first
  // and exchange last.
  EXPECT_EQ(names(run(draft, q)),
            (std::vector<std::string>{"idle", "synchronization", "compute", "exchange"}));
  for (auto [kind, work] : {std::pair{StepKind::Exchange, 1u},
                            {StepKind::Compute, 2u},
                            {StepKind::Synchronization, 3u},
                            {StepKind::Idle, 4u}}) {
    Query only;
    only.steps.kind = kind;
    const QueryReport report = run(draft, only);
    EXPECT_EQ(report.matched_sample_count, 1u);
    EXPECT_EQ(report.groups.at(0).work_cycles, work);
  }
}

TEST(Query, Filters) {
  // Both tiles start at cycle 0, so offsets equal start cycles. Tile 2's first sample has zero
  // length.
  const ProfileDraft draft = profile({
      {1,
       {smp(0, 10, "conv", 0, kCompute, "layer1/conv", {{"dtype", "f16"}, {"note", "x"}}),
        smp(10, 15, "", 0, kExchange, "layer1/send"),
        smp(15, 40, "matmul", 1, kCompute, "layer2/Matmul", {{"dtype", "f32"}})}},
      {2,
       {smp(0, 0, "conv", 1, kCompute, "layer1/conv", {{"dtype", "f16"}}),
        smp(0, 30, "conv", 2, kCompute, "layer3/conv")}},
  });
  const struct {
    const char* what;
    void (*set)(Query&);
    size_t matched;
  } cases[] = {
      {"nothing", [](Query&) {}, 5},
      {"kind", [](Query& q) { q.steps.kind = StepKind::Exchange; }, 1},
      {"kernel exact", [](Query& q) { q.steps.kernel = "conv"; }, 3},
      {"kernel prefix is not a match", [](Query& q) { q.steps.kernel = "con"; }, 0},
      {"empty kernel", [](Query& q) { q.steps.kernel = ""; }, 1},
      {"operation substring", [](Query& q) { q.steps.operation_contains = "/conv"; }, 3},
      {"operation case-sensitive", [](Query& q) { q.steps.operation_contains = "matmul"; }, 0},
      {"empty operation text", [](Query& q) { q.steps.operation_contains = ""; }, 5},
      {"tiles",
       [](Query& q) {
         // Tile 99 does not exist and simply adds no matches. Tile 2 contributes its two samples.
         q.samples.tiles = {2, 99};
       },
       2},
      {"phases", [](Query& q) { q.steps.phases = {1}; }, 2},
      {"metadata name",
       [](Query& q) {
         q.steps.metadata = {{"dtype", {}}};
       },
       3},
      {"metadata value",
       [](Query& q) {
         q.steps.metadata = {{"dtype", "f16"}};
       },
       2},
      {"two filters, two entries",
       [](Query& q) {
         // Every metadata filter must hold. Only tile 1's first sample has both dtype f16 and a
         // "note" entry.
         q.steps.metadata = {{"dtype", "f16"}, {"note", {}}};
       },
       1},
      {"at offset inside", [](Query& q) { q.samples.at_offset = 5; }, 2},
      {"at offset is start-inclusive", [](Query& q) { q.samples.at_offset = 10; }, 2},
      {"at offset is end-exclusive", [](Query& q) { q.samples.at_offset = 40; }, 0},
      // Tile 2's first sample has duration 0: never running at any offset.
      {"at offset zero", [](Query& q) { q.samples.at_offset = 0; }, 2},
      {"all together",
       [](Query& q) {
         q.steps.kind = StepKind::Compute;
         q.steps.kernel = "conv";
         q.samples.tiles = {1};
         q.steps.phases = {0};
         q.steps.operation_contains = "layer1";
         q.steps.metadata = {{"dtype", "f16"}};
         // Offset 9 lies inside [0,10), the only interval of the one sample that passes every
         // other filter.
         q.samples.at_offset = 9;
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query q;
    c.set(q);
    const QueryReport report = run(draft, q);
    EXPECT_EQ(report.matched_sample_count, c.matched);
    // sample_count counts the whole profile, whatever the filters.
    EXPECT_EQ(report.sample_count, 5u);
    size_t grouped = 0;
    // With no group limit, each matched sample lands in exactly one group, so the group counts add
    // up to the matched count.
    for (const GroupSummary& g : report.groups) grouped += g.sample_count;
    EXPECT_EQ(grouped, c.matched);
    EXPECT_EQ(report.at_offset, q.samples.at_offset);
  }
}

TEST(Query, SortOrdersAndTieBreaks) {
  // a: phase 100, work 100, max 100, 1 sample, first at 0.
  // b: phase 100, work 150, max 75, 2 samples, first at 0 (in another tile), overlapping.
  // c: phase 100, work 100, max 50, 2 samples, first at 200.
  const ProfileDraft draft = profile({
      {1, {smp(0, 100, "a"), smp(200, 250, "c"), smp(250, 300, "c")}},
      {2, {smp(0, 75, "b"), smp(25, 100, "b")}},
  });
  const struct {
    SortBy sort_by;
    std::vector<std::string> order;
  } cases[] = {
      {SortBy::PhaseCycles, {"a", "b", "c"}},  // all 100: first_offset, then name
      {SortBy::WorkCycles, {"b", "a", "c"}},  {SortBy::MaximumCycles, {"a", "b", "c"}},
      {SortBy::Samples, {"b", "c", "a"}},     {SortBy::Name, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    Query q;
    q.sort_by = c.sort_by;
    EXPECT_EQ(names(run(draft, q)), c.order) << static_cast<int>(c.sort_by);
  }
  // Names compare byte-wise: "tile 10" before "tile 9".
  Query by_name;
  by_name.group_by = GroupBy::Tile;
  by_name.sort_by = SortBy::Name;
  // Byte-wise, the '1' of "tile 10" sorts before the '9' of "tile 9".
  EXPECT_EQ(names(run(profile({{9, {smp(0, 1)}}, {10, {smp(0, 1)}}}), by_name)),
            (std::vector<std::string>{"tile 10", "tile 9"}));
}

TEST(Query, CompareGroups) {
  GroupSummary big, small;
  big.name = "z";
  big.phase_cycles = 10;
  small.name = "a";
  small.phase_cycles = 5;
  // A negative result puts the left group first. The larger phase_cycles goes first, while names
  // go in ascending order, so "z" follows "a".
  EXPECT_TRUE(compare_groups(SortBy::PhaseCycles, big, small) < 0);
  EXPECT_TRUE(compare_groups(SortBy::Name, big, small) > 0);
  small.phase_cycles = 10;
  small.first_offset = 1;
  EXPECT_TRUE(compare_groups(SortBy::PhaseCycles, big, small) < 0);  // first_offset ascending
  small.first_offset = 0;
  // With phase cycles and first offsets equal, the name decides: "z" after "a".
  EXPECT_TRUE(compare_groups(SortBy::PhaseCycles, big, small) > 0);  // then name
  EXPECT_TRUE(compare_groups(SortBy::PhaseCycles, big, big) == 0);
}

TEST(Query, LimitCutsGroupsAfterSorting) {
  // Phase cycles a 10, b 20, c 30, so the sorted order is c, b, a.
  const ProfileDraft draft = profile({{1, {smp(0, 10, "a"), smp(10, 30, "b"), smp(30, 60, "c")}}});
  const struct {
    std::optional<size_t> limit;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, {"c", "b", "a"}},
      {5, {"c", "b", "a"}},
      {2, {"c", "b"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    Query q;
    q.limit = c.limit;
    const QueryReport report = run(draft, q);
    EXPECT_EQ(names(report), c.kept);
    // The limit cuts only the group list after sorting. Matching and counting still see all three
    // samples.
    EXPECT_EQ(report.matched_sample_count, 3u);
  }
}

// The listing keeps a bounded selection, not every matching sample: on both shares of a walk
// (enough samples for two threads) it keeps at most the limit per share, and still lists the
// longest in order, ties included.
TEST(Query, ListingKeepsOnlyTheLimitPerShare) {
  ProfileDraft draft = profile({});
  for (uint32_t t = 0; t < 4; ++t) {
    TileDraft tile{t, {}};
    for (uint32_t i = 0; i < 40'000; ++i)
      tile.samples.push_back(smp(i * 100, i * 100 + 1 + (i * 7919 + t) % 97));
    draft.tiles.push_back(std::move(tile));
  }
  Query q;
  q.sample_limit = 5;
  const QueryReport report = run(draft, q);
  EXPECT_EQ(report.matched_sample_count, 160'000u);
  EXPECT_LE(report.listing_kept, 2 * q.sample_limit);
  ASSERT_EQ(report.samples.size(), 5u);
  // The longest duration, 97, occurs on every tile; tile 0's comes first.
  for (size_t i = 1; i < report.samples.size(); ++i) {
    const SampleRecord& a = report.samples[i - 1];
    const SampleRecord& b = report.samples[i];
    EXPECT_TRUE(a.duration > b.duration ||
                (a.duration == b.duration &&
                 (a.physical_tile < b.physical_tile ||
                  (a.physical_tile == b.physical_tile && a.offset < b.offset))));
  }
  // Equal durations go to the lower tile number, so tile 0's 97 comes first.
  EXPECT_EQ(report.samples[0].duration, 97u);
  EXPECT_EQ(report.samples[0].physical_tile, 0u);
}

TEST(Query, LongestSamplesAreListedWithTieBreaks) {
  // Durations 5, 9, 9, 2, 9 on tiles 1, 2, 1, 1, 1: the three 9s, tile 1 by offset, then tile 2.
  const ProfileDraft draft = profile({
      {1,
       {smp(0, 5, "k", 0, kCompute, "a", {{"n", "v"}}), smp(100, 109, "", 2, kIdle, "c"),
        smp(200, 202, "k", 0, kCompute, "d"), smp(50, 59, "k", 0, kCompute, "e")}},
      {2, {smp(1000, 1009, "k", 0, kCompute, "b")}},
  });
  Query q;
  q.sample_limit = 3;
  const QueryReport report = run(draft, q);
  ASSERT_EQ(report.samples.size(), 3u);
  EXPECT_EQ(report.samples[0].operation, "e");
  EXPECT_EQ(report.samples[0].offset, 50u);
  EXPECT_EQ(report.samples[1].operation, "c");
  EXPECT_EQ(report.samples[2].operation, "b");
  // Tile 2's base is its own first start, 1000, so sample b has offset 0 but still sorts after
  // tile 1's two 9s.
  EXPECT_EQ(report.samples[2].physical_tile, 2u);
  // The record copies the step; an empty kernel stays empty.
  EXPECT_EQ(report.samples[1], (SampleRecord{1, 100, 9, 2, 0, "idle", "c", "", {}}));

  q.sample_limit = 100;
  const QueryReport all = run(draft, q);
  ASSERT_EQ(all.samples.size(), 5u);
  EXPECT_EQ(all.samples[3].operation, "a");
  EXPECT_EQ(all.samples[3].metadata, (std::vector<MetadataEntry>{{"n", "v"}}));
  EXPECT_EQ(all.samples[4].operation, "d");

  // Candidates equal in duration, tile and offset keep walk order.
  ProfileDraft same = profile({});
  for (int i = 0; i < 40; ++i)
    same.tiles.push_back({3, {smp(0, 4, "k", 0, kCompute, "op" + std::to_string(i))}});
  q.sample_limit = 40;
  const QueryReport tied = run(same, q);
  ASSERT_EQ(tied.samples.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(tied.samples[i].operation, "op" + std::to_string(i));
  // The default sample_limit of 0 lists nothing, even though samples match.
  EXPECT_TRUE(run(draft).samples.empty());
}

// ---- random profiles against a plain reference ---------------------------------------------

// The reference decides everything on its own, so that a fault in one of the engine's
// operations shows as a difference instead of being shared.

// The step filter, test by test.
bool reference_matches(const StepFilter& f, const kiv_profile::ProfileStep& step) {
  // Kinds are compared as their numbers, independently of any engine mapping from kinds to names.
  if (f.kind && static_cast<unsigned>(*f.kind) != static_cast<unsigned>(step.kind)) return false;
  // An exact comparison with no prefix matching. An empty filter matches only an empty kernel.
  if (f.kernel && *f.kernel != std::string(step.kernel)) return false;
  if (f.operation_contains &&
      std::string(step.operation).find(*f.operation_contains) == std::string::npos)
    return false;
  // An empty phase set means no phase filter at all.
  if (!f.phases.empty() && f.phases.count(step.phase) == 0) return false;
  // Each filter needs at least one entry with its name, and with its value too when a value is
  // given. One entry may satisfy several filters.
  for (const MetadataFilter& filter : f.metadata) {
    bool satisfied = false;
    for (const kiv_profile::ProfileMetadata& entry : step.metadata)
      if (std::string(entry.name) == filter.name &&
          (!filter.value || std::string(entry.value) == *filter.value))
        satisfied = true;
    if (!satisfied) return false;
  }
  return true;
}

// The sample filter: the tile, then the interval.
bool reference_matches(const SampleFilter& f, uint32_t tile, uint64_t offset, uint32_t d) {
  if (!f.tiles.empty() && f.tiles.count(tile) == 0) return false;
  if (f.at_offset) {
    // If offset + d overflows, the end saturates at UINT64_MAX. The interval is start-inclusive
    // and end-exclusive, so a zero-length sample never matches any offset.
    const uint64_t end = offset + d < offset ? UINT64_MAX : offset + d;
    if (!(offset <= *f.at_offset && *f.at_offset < end)) return false;
  }
  return true;
}

std::string reference_kind_name(const CycleSample& s) {
  const char* names[] = {"exchange", "compute", "synchronization", "idle"};
  // Indexes the names by kind number and is only valid for kinds 0 to 3, the range the random
  // generator produces.
  return names[static_cast<unsigned>(s.step.kind)];
}

// The group name and dimensions, by the grouping.
std::pair<std::string, Dimensions> reference_group(const Query& q, uint32_t tile,
                                                   const CycleSample& s) {
  const kiv_profile::ProfileStep& step = s.step;
  switch (q.group_by) {
    case GroupBy::Kind:
      return {reference_kind_name(s), {}};
    case GroupBy::Kernel:
      // An empty kernel is named "(no kernel)", so it shares a group with a kernel literally
      // called that.
      return {step.kernel.empty() ? "(no kernel)" : std::string(step.kernel), {}};
    case GroupBy::Operation:
      return {std::string(step.operation), {}};
    case GroupBy::Phase: {
      const std::string phase = std::to_string(step.phase), epoch = std::to_string(step.epoch);
      return {"phase " + phase + "/" + epoch, {{"phase", phase}, {"epoch", epoch}}};
    }
    case GroupBy::Tile:
      return {"tile " + std::to_string(tile), {{"physicalTile", std::to_string(tile)}}};
    case GroupBy::Metadata: {
      // With no key set, the grouping looks for entries with the empty name.
      const std::string key = q.metadata_key ? *q.metadata_key : "";
      for (const kiv_profile::ProfileMetadata& entry : step.metadata) {
        if (std::string(entry.name) == key) {
          const std::string value(entry.value);
          // The first entry with the key wins. A value that is literally "(missing)" is quoted, so
          // it does not merge with the group of steps that lack the entry.
          return {value == "(missing)" ? "\"(missing)\"" : value,
                  {{"metadataKey", key}, {"metadataValue", value}}};
        }
      }
      return {"(missing)", {{"metadataKey", key}}};
    }
  }
  // Reached only for a grouping outside the handled cases. It records a test failure and returns
  // an empty name.
  ADD_FAILURE() << "unknown grouping";
  return {};
}

double reference_ms(uint64_t cycles, uint64_t clock_hz) {
  return clock_hz == 0 ? 0.0 : double(cycles) * 1000.0 / double(clock_hz);
}

// Whether `l` comes before `r`: the primary key, then first_offset, then name.
bool reference_before(SortBy sort_by, const GroupSummary& l, const GroupSummary& r) {
  // Returns -1 when a is larger, so larger values sort first.
  auto larger_first = [](auto a, auto b) { return a == b ? 0 : (a > b ? -1 : 1); };
  int primary = 0;
  switch (sort_by) {
    case SortBy::PhaseCycles:
      primary = larger_first(l.phase_cycles, r.phase_cycles);
      break;
    case SortBy::WorkCycles:
      primary = larger_first(l.work_cycles, r.work_cycles);
      break;
    case SortBy::MaximumCycles:
      primary = larger_first(l.maximum_cycles, r.maximum_cycles);
      break;
    case SortBy::Samples:
      primary = larger_first(l.sample_count, r.sample_count);
      break;
    case SortBy::Name:
      primary = l.name == r.name ? 0 : (l.name < r.name ? -1 : 1);
      break;
  }
  // On a tie in the primary key, the earlier first offset wins, then the smaller name. Names are
  // unique across groups, so this order is total.
  if (primary != 0) return primary < 0;
  if (l.first_offset != r.first_offset) return l.first_offset < r.first_offset;
  return l.name < r.name;
}

SampleRecord reference_record(uint32_t tile, uint64_t offset, uint32_t d, const CycleSample& s) {
  // Copies each step field into owned strings. The record therefore stays valid apart from the
  // report it came from.
  SampleRecord record{tile,
                      offset,
                      d,
                      s.step.phase,
                      s.step.epoch,
                      reference_kind_name(s),
                      std::string(s.step.operation),
                      std::string(s.step.kernel),
                      {}};
  for (const kiv_profile::ProfileMetadata& entry : s.step.metadata)
    record.metadata.push_back({std::string(entry.name), std::string(entry.value)});
  return record;
}

// The definitions followed literally: group names as map keys, sorted durations, copied
// intervals.
QueryReport reference(const kiv_profile::ProfileReport& report, const Query& q) {
  // Per-group accumulator. It holds the durations (sorted later for the percentiles), the tiles
  // touched, work per tile, the intervals per (phase, epoch), total work, and the earliest start
  // and latest end offsets.
  struct Acc {
    Dimensions dimensions;
    std::vector<uint32_t> durations;
    std::set<uint32_t> tiles;
    std::map<uint32_t, uint64_t> tile_work;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<Interval>> phases;
    uint64_t work = 0, first = 0, last = 0;
  };
  QueryReport out;
  out.clock_hz = report.clock_hz;
  out.tile_count = report.tiles.size();
  out.at_offset = q.samples.at_offset;
  // Groups are keyed by their name. Any two steps whose names coincide merge, which is the rule
  // GroupsAreFoundByName checks.
  std::map<std::string, Acc> groups;
  std::vector<Candidate> candidates;
  for (const auto& tile : report.tiles) {
    out.sample_count += tile.samples.size();
    for (const auto& s : tile.samples) {
      // The offset from the tile's first sample is wrapped to 32 bits and then widened. A sample
      // that starts before the first one gets an offset near 2^32.
      const uint64_t offset = static_cast<uint32_t>(s.start_cycle - tile.samples[0].start_cycle);
      const uint32_t d = s.end_cycle - s.start_cycle;
      // The span is updated before filtering, so it covers every sample, matched or not.
      out.profile_span_cycles = std::max(out.profile_span_cycles, offset + d);
      if (!reference_matches(q.steps, s.step) ||
          !reference_matches(q.samples, tile.physical_tile, offset, d))
        continue;
      ++out.matched_sample_count;
      auto [name, dims] = reference_group(q, tile.physical_tile, s);
      auto [it, created] = groups.try_emplace(name);
      // A new group takes its dimensions and its initial first offset from the sample that created
      // it. The min further down then handles later samples that sit at smaller offsets.
      if (created) {
        it->second.dimensions = dims;
        it->second.first = offset;
      }
      Acc& a = it->second;
      a.durations.push_back(d);
      a.tiles.insert(tile.physical_tile);
      a.tile_work[tile.physical_tile] += d;
      a.phases[{s.step.phase, s.step.epoch}].push_back({offset, offset + d});
      a.work += d;
      a.first = std::min(a.first, offset);
      a.last = std::max(a.last, offset + d);
      // Candidates are kept only when a listing is requested, so a limit of 0 lists nothing.
      if (q.sample_limit != 0) candidates.push_back({tile.physical_tile, offset, d, s});
    }
  }
  out.profile_span_ms = reference_ms(out.profile_span_cycles, report.clock_hz);
  // Iterating the map visits groups in name order. The stable sort that follows reorders them by
  // the query's key.
  for (auto& [name, a] : groups) {
    GroupSummary g;
    std::sort(a.durations.begin(), a.durations.end());
    for (const auto& [key, list] : a.phases) g.phase_cycles += union_length(list);
    g.name = name;
    g.dimensions = a.dimensions;
    g.sample_count = a.durations.size();
    g.tile_count = a.tiles.size();
    g.phase_count = a.phases.size();
    g.phase_ms = reference_ms(g.phase_cycles, report.clock_hz);
    g.work_cycles = a.work;
    g.average_active_tiles =
        g.phase_cycles == 0 ? 0.0 : double(g.work_cycles) / double(g.phase_cycles);
    g.mean_cycles = a.durations.empty() ? 0.0 : double(a.work) / double(a.durations.size());
    g.p50_cycles = percentile(a.durations, 50);
    g.p95_cycles = percentile(a.durations, 95);
    // The durations are sorted, so the last one is the maximum. An empty group reports 0.
    g.maximum_cycles = a.durations.empty() ? 0 : a.durations.back();
    g.first_offset = a.first;
    g.last_offset = a.last;
    // Per-tile work is reported only on request, in ascending tile number order, as the map yields
    // it.
    if (q.tile_work)
      for (const auto& [t, work] : a.tile_work) g.tile_work.push_back({t, work});
    out.groups.push_back(g);
  }
  std::stable_sort(out.groups.begin(), out.groups.end(),
                   [&](const auto& l, const auto& r) { return reference_before(q.sort_by, l, r); });
  // The limit applies after sorting. A limit at or above the group count keeps every group.
  if (q.limit && *q.limit < out.groups.size()) out.groups.resize(*q.limit);
  // Candidates go longest first, then by lower tile, then by lower offset. The stable sort keeps
  // walk order for full ties.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& l, const auto& r) {
    if (l.duration != r.duration) return l.duration > r.duration;
    if (l.tile != r.tile) return l.tile < r.tile;
    return l.offset < r.offset;
  });
  // Takes the first sample_limit candidates, or all of them when there are fewer.
  for (size_t i = 0; i < std::min(q.sample_limit, candidates.size()); ++i)
    out.samples.push_back(reference_record(candidates[i].tile, candidates[i].offset,
                                           candidates[i].duration, candidates[i].sample));
  return out;
}

TEST(Query, LargestPhaseAndEpochGroupLikeAnyOther) {
  // Previously phase and epoch 0xFFFFFFFF matched an empty cache entry and the query crashed.
  SampleDraft s;
  s.start_cycle = 0;
  s.end_cycle = 10;
  s.phase = 0xFFFFFFFF;
  s.epoch = 0xFFFFFFFF;
  ProfileDraft draft;
  // Both phase and epoch sit at the largest 32-bit value. The two identical samples must still
  // form one group, named with the full decimal numbers.
  draft.tiles = {{1, {s, s}}};
  Query q;
  q.group_by = GroupBy::Phase;
  const QueryReport report = query(make_report(draft), q);
  ASSERT_EQ(report.groups.size(), 1u);
  EXPECT_EQ(report.groups[0].name, "phase 4294967295/4294967295");
  EXPECT_EQ(report.groups[0].sample_count, 2u);
}

// Random profiles and queries for the comparison with the reference.
class RandomProfiles {
 public:
  // A fixed seed makes every run generate the same profiles and queries, so a failing round can be
  // reproduced.
  explicit RandomProfiles(uint32_t seed) : random_(seed) {}

  // n must be nonzero. Every call passes a constant or a maximum plus one.
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  // Up to `max_tiles` tiles of up to `max_samples` samples; physical numbers repeat on purpose.
  ProfileDraft profile(uint32_t max_tiles, uint32_t max_samples) {
    // One profile in three gets a zero clock. The rest get 1,000,000 to 1,000,999 Hz.
    ProfileDraft draft = ::profile({}, pick(3) == 0 ? 0 : 1'000'000 + pick(1000));
    const uint32_t tiles = pick(max_tiles + 1);
    for (uint32_t t = 0; t < tiles; ++t) {
      // Tile numbers are drawn below max(5, max_tiles), so several tiles can share a physical
      // number.
      TileDraft tile{pick(std::max(5u, max_tiles)), {}};
      // One tile in three starts within 0x1000 cycles of the 32-bit top, so later starts and ends
      // wrap past zero.
      uint32_t at = pick(3) == 0 ? 0xFFFFF000 + pick(0x1000) : pick(1000);
      const uint32_t samples = pick(max_samples + 1);
      for (uint32_t i = 0; i < samples; ++i) {
        // Mostly forward in time, sometimes overlapping or stepping back.
        at += pick(5) == 0 ? static_cast<uint32_t>(-static_cast<int32_t>(pick(50))) : pick(60);
        // One sample in seven is forced to zero length, and pick(80) can also return 0.
        const uint32_t length = pick(7) == 0 ? 0 : pick(80);
        std::vector<MetadataDraft> metadata;
        if (pick(3) == 0) metadata.push_back({"layer", std::to_string(pick(3))});
        if (pick(4) == 0) metadata.push_back({"dtype", pick(2) ? "f16" : "f32"});
        // The kernel list includes "" and "(no kernel)", so the shared "(no kernel)" group is
        // exercised.
        SampleDraft s = smp(at, at + length, kKernels[pick(5)], pick(4),
                            static_cast<uint16_t>(pick(4)), kOperations[pick(5)], metadata);
        s.epoch = pick(2);
        tile.samples.push_back(s);
      }
      draft.tiles.push_back(tile);
    }
    return draft;
  }

  Query query(GroupBy group_by) {
    Query q;
    q.group_by = group_by;
    // Sort keys are drawn from the first five SortBy values.
    q.sort_by = static_cast<SortBy>(pick(5));
    // Half of the metadata groupings use the key "layer". The rest have no key and therefore group
    // by the empty name.
    if (q.group_by == GroupBy::Metadata && pick(2)) q.metadata_key = "layer";
    if (pick(4) == 0) q.steps.kind = static_cast<StepKind>(pick(4));
    if (pick(5) == 0) q.steps.kernel = kKernels[pick(5)];
    if (pick(5) == 0) q.steps.operation_contains = "fwd";
    // Two tile numbers below 5, which may be equal.
    if (pick(5) == 0) q.samples.tiles = {pick(5), pick(5)};
    if (pick(5) == 0) q.steps.phases = {pick(4)};
    if (pick(5) == 0)
      q.steps.metadata = {{"dtype", pick(2) ? std::optional<std::string>("f16") : std::nullopt}};
    // The test offset is below 300, a range within which generated samples on tiles that start low
    // can still cover it.
    if (pick(6) == 0) q.samples.at_offset = pick(300);
    if (pick(3) == 0) q.limit = pick(4);
    // Listing is off in about half the queries (whenever pick returns 0), and otherwise lists up
    // to 7 samples.
    if (pick(2) == 0) q.sample_limit = pick(8);
    q.tile_work = pick(2) == 0;
    return q;
  }

 private:
  // Kernel and operation choices include the empty kernel, the literal "(no kernel)", and
  // operations with and without "fwd", which the operation filter tests.
  static constexpr const char* kKernels[] = {"", "conv", "matmul", "(no kernel)", "relu"};
  static constexpr const char* kOperations[] = {"a/fwd", "a/bwd", "b/fwd", "sync", "c"};
  std::mt19937 random_;
};

// Each query's report on the profile, made in memory and written and read back, against the
// reference's.
void expect_agrees_with_reference(const ProfileDraft& draft, const std::vector<Query>& queries) {
  // The reference runs on the same report object as the engine, so any difference comes from the
  // query itself and not from how the report was built.
  const kiv_profile::ProfileReport made = make_report(draft);
  const kiv_profile::ProfileReport read = read_back(draft);
  for (size_t i = 0; i < queries.size(); ++i)
    for (const kiv_profile::ProfileReport* report : {&made, &read}) {
      SCOPED_TRACE(std::string(report == &made ? "made" : "read back") + ", query " +
                   std::to_string(i));
      const Query& q = queries[i];
      const QueryReport got = query(*report, q);
      const QueryReport want = reference(*report, q);
      EXPECT_EQ(got.tile_count, want.tile_count);
      EXPECT_EQ(got.sample_count, want.sample_count);
      EXPECT_EQ(got.matched_sample_count, want.matched_sample_count);
      EXPECT_EQ(got.profile_span_cycles, want.profile_span_cycles);
      EXPECT_EQ(got.profile_span_ms, want.profile_span_ms);
      EXPECT_EQ(got.groups, want.groups);
      EXPECT_EQ(got.samples, want.samples);
    }
}

TEST(Query, AgreesWithThePlainReferenceOnRandomProfiles) {
  RandomProfiles random(20240611);
  for (int round = 0; round < 40; ++round) {
    // Each round uses up to 5 tiles of up to 39 samples.
    const ProfileDraft draft = random.profile(5, 39);
    std::vector<Query> queries;
    for (int variant = 0; variant < 12; ++variant)
      queries.push_back(random.query(static_cast<GroupBy>(variant % 6)));
    SCOPED_TRACE("round " + std::to_string(round));
    expect_agrees_with_reference(draft, queries);
  }
}

// Large enough that the walks and summaries run on two threads.
TEST(Query, AgreesWithThePlainReferenceOnLargeRandomProfiles) {
  RandomProfiles random(20261214);
  ProfileDraft draft;
  size_t samples = 0;
  // Draws profiles until one has at least 70,000 samples. profile(60, 4000) allows up to 240,000.
  while (samples < 70'000) {
    draft = random.profile(60, 4000);
    samples = 0;
    for (const TileDraft& tile : draft.tiles) samples += tile.samples.size();
  }
  std::vector<Query> queries;
  for (int variant = 0; variant < 12; ++variant)
    queries.push_back(random.query(static_cast<GroupBy>(variant % 6)));
  expect_agrees_with_reference(draft, queries);
}

}  // namespace
