// Comparing runs on small generated profiles: matching groups across runs, medians, the
// critical tile and imbalance, statuses against the bar and the rank test, warnings, order.
#include "profile/run_comparison.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/profile/run_steps.h"

namespace {

using kiv_profile::Comparison;
using kiv_profile::ComparisonOptions;
using kiv_profile::DiffStatus;
using kiv_profile::GroupChange;
using kiv_profile::RunFigures;

using kiv_testkit::figures;
using kiv_testkit::Steps;

// Searches `c.groups` linearly by name and throws when no group matches, so asking for a missing
// group fails the test with an exception.
const GroupChange& group(const Comparison& c, const std::string& name) {
  for (const GroupChange& g : c.groups)
    if (g.name == name) return g;
  throw std::runtime_error("no group " + name);
}

// Four tiles each running "attn" then "mlp_up"; `slow` lengthens mlp_up on one tile.
Steps two_operations(uint32_t slow_tile = 0, uint32_t slow_by = 0) {
  // With the defaults `slow_tile` 0 and `slow_by` 0, tile 0 gains nothing and all four tiles are
  // equal; `two_operations(2, 10'000)` gives tile 2 an mlp_up of 110000.
  Steps steps;
  for (uint32_t tile = 0; tile < 4; ++tile) {
    steps[tile] = {{"attn", 50'000}, {"mlp_up", 100'000 + (tile == slow_tile ? slow_by : 0)}};
  }
  return steps;
}

// The same figures stand on both sides, with one run each, so nothing moves and no rank test is
// run, which leaves `p` empty.
TEST(RunComparison, AProfileAgainstItselfIsUnchanged) {
  const RunFigures run = figures(two_operations());
  const Comparison c = kiv_profile::compare_runs({run}, {run}, {});
  ASSERT_EQ(c.groups.size(), 2u);
  for (const GroupChange& g : c.groups) {
    EXPECT_EQ(g.status, DiffStatus::Unchanged) << g.name;
    EXPECT_EQ(g.change, 0);
    EXPECT_EQ(g.percent, 0.0);
    EXPECT_EQ(g.share_change, 0.0);
    EXPECT_FALSE(g.p.has_value());
  }
  EXPECT_FALSE(c.regressed);
  EXPECT_TRUE(c.warnings.empty());
}

// Tiles 0, 1 and 3 keep mlp_up at 100000 while tile 2 runs 110000; attn stays at 50000 everywhere.
TEST(RunComparison, OneOperationSlowerOnOneTile) {
  const Comparison c = kiv_profile::compare_runs({figures(two_operations())},
                                                 {figures(two_operations(2, 10'000))}, {});
  const GroupChange& mlp = group(c, "mlp_up");
  EXPECT_EQ(mlp.status, DiffStatus::Regressed);
  // The change follows the slowest tile, 100000 to 110000, giving +10000 and 10 %. The summed
  // work, 400000 to 410000, would be only 2.5 %.
  EXPECT_EQ(mlp.change, 10'000);
  EXPECT_DOUBLE_EQ(*mlp.percent, 10.0);
  ASSERT_TRUE(mlp.base && mlp.next);
  EXPECT_EQ(mlp.base->critical_tile, 0u);  // a four-way tie: the lowest tile
  EXPECT_EQ(mlp.next->critical_tile, 2u);
  EXPECT_DOUBLE_EQ(mlp.base->imbalance, 1.0);
  // Imbalance is the critical tile over the mean tile: 110000 / 102500 ≈ 1.073. In the base all
  // tiles equal the mean, so it is 1.0.
  EXPECT_DOUBLE_EQ(mlp.next->imbalance, 110'000.0 / (410'000.0 / 4));
  EXPECT_EQ(mlp.next->work_cycles, 410'000u);
  ASSERT_EQ(mlp.tiles.size(), 4u);
  EXPECT_EQ(mlp.tiles[2].base_work, 100'000u);
  EXPECT_EQ(mlp.tiles[2].new_work, 110'000u);
  EXPECT_EQ(group(c, "attn").status, DiffStatus::Unchanged);
  EXPECT_TRUE(c.regressed);
  // The span of the profile grew with it: the share moves less than the span.
  EXPECT_NEAR(mlp.share_change, 110'000.0 * 100 / 160'000 - 100'000.0 * 100 / 150'000, 1e-9);
}

TEST(RunComparison, StatusesAgainstTheBar) {
  // Base span 100000: the bar is max(2 % of it, 1000 cycles) = 2000 by default.
  struct Case {
    const char* what;
    uint32_t new_duration;
    ComparisonOptions options;
    DiffStatus want;
  };
  ComparisonOptions loose;
  loose.threshold_percent = 20;
  ComparisonOptions floor;
  floor.threshold_percent = 0;
  floor.min_cycles = 5000;
  // Each case has base 100000. 101999 moves by 1999, under the 2000 bar. 102000 meets it exactly,
  // so the bar counts inclusively. 98000 is -2000. Under `loose` the bar is 20000, above +10000.
  // Under `floor` the percent bar is 0, so the bar is 5000: 4999 stays below it and -5000 reaches
  // it.
  const Case cases[] = {
      {"just below the bar", 101'999, {}, DiffStatus::Unchanged},
      {"at the bar", 102'000, {}, DiffStatus::Regressed},
      {"shrunk by the bar", 98'000, {}, DiffStatus::Improved},
      {"ten percent under a twenty percent bar", 110'000, loose, DiffStatus::Unchanged},
      {"below a cycle floor", 104'999, floor, DiffStatus::Unchanged},
      {"at a cycle floor", 95'000, floor, DiffStatus::Improved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One group, "op" on tile 0, on each side, so `groups.at(0)` is that group.
    const Comparison got = kiv_profile::compare_runs(
        {figures({{0, {{"op", 100'000}}}})}, {figures({{0, {{"op", c.new_duration}}}})}, c.options);
    EXPECT_EQ(got.groups.at(0).status, c.want);
  }
}

TEST(RunComparison, GroupsOnOneSideAreAddedOrRemoved) {
  // "kept" matches across the runs; "gone" exists only in the base and "new" only in the new run.
  const Comparison c =
      kiv_profile::compare_runs({figures({{0, {{"kept", 1000}, {"gone", 3000}}}})},
                                {figures({{0, {{"kept", 1000}, {"new", 2000}}}})}, {});
  const GroupChange& gone = group(c, "gone");
  EXPECT_EQ(gone.status, DiffStatus::Removed);
  EXPECT_FALSE(gone.next.has_value());
  // A removed group's change is its whole base value, negated.
  EXPECT_EQ(gone.change, -3000);
  const GroupChange& added = group(c, "new");
  EXPECT_EQ(added.status, DiffStatus::Added);
  EXPECT_FALSE(added.base.has_value());
  // With no base value there is nothing to divide by, so an added group has no percent.
  EXPECT_FALSE(added.percent.has_value());
  EXPECT_EQ(added.change, 2000);
  // In this case the added group, 2000 cycles, does not set `regressed`.
  EXPECT_FALSE(c.regressed);
}

TEST(RunComparison, EmptyProfiles) {
  const RunFigures empty = figures({});
  Comparison c = kiv_profile::compare_runs({empty}, {empty}, {});
  EXPECT_TRUE(c.groups.empty());
  EXPECT_EQ(c.base.span_median, 0u);
  // The group goes from no share of an empty span to the whole new span, hence +100 points.
  c = kiv_profile::compare_runs({empty}, {figures({{0, {{"op", 10}}}})}, {});
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(c.groups[0].status, DiffStatus::Added);
  EXPECT_EQ(c.groups[0].share_change, 100.0);
}

TEST(RunComparison, Warnings) {
  const RunFigures four = figures(two_operations());
  Steps three_tiles = two_operations();
  // Tile 3 is dropped from the new run, so one tile is only in the base.
  three_tiles.erase(3);
  Comparison c = kiv_profile::compare_runs({four}, {figures(three_tiles)}, {});
  EXPECT_EQ(c.warnings,
            std::vector<std::string>{
                "base and new differ in tile set: 1 tiles only in base, 0 only in new"});
  // The comparison's tile list is the union of both sides, 0 to 3.
  EXPECT_EQ(c.tiles, (std::vector<uint32_t>{0, 1, 2, 3}));

  // `figures` defaults to 1000000000 Hz, so 2000000000 gives the only mismatch.
  c = kiv_profile::compare_runs({four}, {figures(two_operations(), 2'000'000'000)}, {});
  EXPECT_EQ(c.warnings, std::vector<std::string>{
                            "base and new clocks differ: 1000000000 Hz and 2000000000 Hz"});

  // Every run alike: nothing to test, so no word on significance.
  c = kiv_profile::compare_runs({four, figures(three_tiles)}, {four, four}, {});
  // Only the tile-set warning appears; with `family` 0 the significance warnings are not issued.
  EXPECT_EQ(c.warnings, std::vector<std::string>{"base runs differ in tile set"});
  EXPECT_EQ(c.family, 0u);

  // Two runs a side where something moves: even the smallest p, 1/3, cannot pass.
  c = kiv_profile::compare_runs({four, four}, {four, figures(two_operations(1, 10'000))}, {});
  EXPECT_EQ(c.warnings,
            std::vector<std::string>{
                "2 base and 2 new runs: no change can reach significance among 2 tests (the "
                "smallest corrected p is 0.6667); 5 runs a side would let one"});

  // Two runs against twenty, two tests: possible, but only for the largest changes.
  std::vector<RunFigures> twenty(20, four);
  twenty[3] = figures(two_operations(1, 10'000));
  // The base's second run lengthens tile 0's mlp_up by 5 cycles and new run 3 lengthens tile 1's
  // by 10000; the comparison counts a family of 2 tests.
  c = kiv_profile::compare_runs({four, figures(two_operations(0, 5))}, twenty, {});
  EXPECT_EQ(c.family, 2u);
  EXPECT_EQ(c.warnings, std::vector<std::string>{"2 base and 20 new runs: with fewer than 4 "
                                                 "runs on a side few changes can reach "
                                                 "significance"});

  // Only the base side has one run, and that alone brings the warning.
  c = kiv_profile::compare_runs({four}, {four, four}, {});
  EXPECT_EQ(c.warnings, std::vector<std::string>{
                            "one run on a side: changes are measured against the bar only, "
                            "without a significance test"});
}

// Runs of "attn" and "mlp_up" on four tiles with up to `noise` cycles of jitter per sample;
// mlp_up lengthened by `shift`.
std::vector<RunFigures> noisy_runs(std::mt19937& random, int runs, uint32_t shift) {
  // Up to 500 cycles of jitter on each sample, about 0.5 % of mlp_up's 100000, drawn separately
  // per tile and operation.
  std::uniform_int_distribution<uint32_t> jitter(0, 500);
  std::vector<RunFigures> out;
  for (int r = 0; r < runs; ++r) {
    Steps steps;
    for (uint32_t tile = 0; tile < 4; ++tile)
      steps[tile] = {{"attn", 50'000 + jitter(random)},
                     {"mlp_up", 100'000 + shift + jitter(random)}};
    out.push_back(figures(steps));
  }
  return out;
}

TEST(RunComparison, NoiseIsNotARegressionButAShiftIs) {
  // A fixed seed makes the jitter, and so the test, repeatable.
  std::mt19937 random(20261214);
  // Noise of half a percent, with a bar of a tenth of a percent: the bar alone would flag it.
  ComparisonOptions tight;
  tight.threshold_percent = 0.1;
  // With `min_cycles` 0 the bar is 0.1 % of a span near 150000, about 150 cycles, which jitter of
  // up to 500 can cross.
  tight.min_cycles = 0;
  Comparison c =
      kiv_profile::compare_runs(noisy_runs(random, 5, 0), noisy_runs(random, 5, 0), tight);
  for (const GroupChange& g : c.groups) {
    EXPECT_NE(g.status, DiffStatus::Regressed) << g.name;
    // Five runs a side are enough for the rank test to run, so every group carries a p.
    ASSERT_TRUE(g.p.has_value());
  }
  EXPECT_FALSE(c.regressed);

  // A 5000-cycle shift is ten times the largest jitter, so the rank test separates the sides.
  c = kiv_profile::compare_runs(noisy_runs(random, 5, 0), noisy_runs(random, 5, 5'000), tight);
  const GroupChange& mlp = group(c, "mlp_up");
  EXPECT_EQ(mlp.status, DiffStatus::Regressed);
  ASSERT_TRUE(mlp.p.has_value());
  EXPECT_LT(*mlp.p, 0.05);
  EXPECT_TRUE(c.regressed);
}

TEST(RunComparison, MediansOfAnEvenCountRoundDown) {
  const Comparison c =
      kiv_profile::compare_runs({figures({{0, {{"op", 200}}}}), figures({{0, {{"op", 301}}}})},
                                {figures({{0, {{"op", 200}}}}), figures({{0, {{"op", 301}}}})}, {});
  ASSERT_TRUE(c.groups.at(0).base.has_value());
  // The median of 200 and 301 is 250.5; integer medians give 250.
  EXPECT_EQ(c.groups[0].base->phase_cycles, 250u);
  EXPECT_EQ(c.base.span_median, 250u);
}

TEST(RunComparison, OrderAndLimit) {
  // The deltas are a +15000 (+150 %), b -5000 (-25 %) and c +1000 (+3.3 %).
  const RunFigures base = figures({{0, {{"a", 10'000}, {"b", 20'000}, {"c", 30'000}}}});
  const RunFigures next = figures({{0, {{"a", 25'000}, {"b", 15'000}, {"c", 31'000}}}});
  const auto order = [&](kiv_profile::DiffOrder by, std::optional<size_t> limit = {}) {
    ComparisonOptions options;
    options.order = by;
    options.limit = limit;
    std::vector<std::string> names;
    const Comparison c = kiv_profile::compare_runs({base}, {next}, options);
    for (const GroupChange& g : c.groups) names.push_back(g.name);
    return std::make_pair(names, c.regressed);
  };
  using V = std::vector<std::string>;
  // By size of change, and below by size of percent, b's drop ranks above c's rise, so magnitude
  // is what orders them.
  EXPECT_EQ(order(kiv_profile::DiffOrder::Change).first, (V{"a", "b", "c"}));
  EXPECT_EQ(order(kiv_profile::DiffOrder::Percent).first, (V{"a", "b", "c"}));
  EXPECT_EQ(order(kiv_profile::DiffOrder::Name).first, (V{"a", "b", "c"}));
  // Base values descending, 30000, 20000, 10000, give c, b, a; new values 31000, 25000, 15000 give
  // c, a, b.
  EXPECT_EQ(order(kiv_profile::DiffOrder::Base).first, (V{"c", "b", "a"}));
  EXPECT_EQ(order(kiv_profile::DiffOrder::New).first, (V{"c", "a", "b"}));
  // The regression of "a" counts even when the limit leaves it out.
  const auto [names, regressed] = order(kiv_profile::DiffOrder::Base, 1);
  EXPECT_EQ(names, (V{"c"}));
  EXPECT_TRUE(regressed);
}

}  // namespace
