// The comparison against a reference worked out from the steps themselves, not through the query
// engine: each group's span (the cycles in which any of its steps ran), work and busiest tile's
// work per run, medians per side, the whole run's span, the family of rank tests after constant
// groups leave it, Holm's correction, the statuses and which groups merely shifted. Each case
// also states by hand what a reader must see in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "profile/rank_test.h"
#include "profile/run_comparison.h"
#include "tests/profile/run_steps.h"

namespace {

using kiv_profile::Comparison;
using kiv_profile::ComparisonOptions;
using kiv_profile::DiffMetric;
using kiv_profile::DiffStatus;
using kiv_profile::GroupChange;
using kiv_profile::RunFigures;

using kiv_testkit::Steps;

// The engine's side goes through the test kit's figures; the reference below works from the same
// steps without it.
RunFigures engine_figures(const Steps& steps) {
  return kiv_testkit::figures(steps);
}

// ---- The reference ----

struct RefFigures {
  // Per group and run: span is the length of the union of the group's intervals over all tiles,
  // work the sum of its durations, and critical the largest total on any single tile.
  uint64_t span = 0, work = 0, critical = 0;
};

// A run's span is the latest end on any tile, since every tile starts at cycle 0.
struct RefRun {
  uint64_t span = 0;
  std::map<std::string, RefFigures> groups;
};

RefRun reference_run(const Steps& steps) {
  RefRun run;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> intervals;
  std::map<std::string, std::map<uint32_t, uint64_t>> tile_work;
  // Each tile runs its list back to back from cycle 0, so a step starts where the previous one
  // ended; for `four` on one tile, embed covers [0, 20000), attn [20000, 30000), mlp [30000,
  // 70000) and norm [70000, 80000).
  for (const auto& [tile, list] : steps) {
    uint64_t at = 0;
    for (const auto& [operation, duration] : list) {
      intervals[operation].push_back({at, at + duration});
      tile_work[operation][tile] += duration;
      at += duration;
    }
    run.span = std::max(run.span, at);
  }
  for (auto& [operation, list] : intervals) {
    // Cycles covered by at least one interval: the intervals merged in start order.
    std::sort(list.begin(), list.end());
    RefFigures& f = run.groups[operation];
    // `reached` is the furthest end seen so far and only the part beyond it counts: [0, 10), [5,
    // 15) and [20, 25) give 10 + 5 + 5 = 20.
    uint64_t reached = 0;
    for (const auto& [from, to] : list) {
      const uint64_t start = std::max(from, reached);
      if (to > start) f.span += to - start;
      reached = std::max(reached, to);
    }
    // For the uneven case, tiles of 7000, 13000, 10000 and 10000 give work 40000 and critical
    // 13000.
    for (const auto& [tile, work] : tile_work[operation]) {
      f.work += work;
      f.critical = std::max(f.critical, work);
    }
  }
  return run;
}

// An odd count takes the middle value; an even count takes the mean of the middle two rounded
// down, so {3, 4} gives 3.
uint64_t reference_median(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;  // values here are far below overflow
}

// on_base and on_new say whether any run of that side has the group; base and next hold per-figure
// medians; p is Holm-corrected, 1.0 for a constant group, and empty when untested.
struct RefGroup {
  bool on_base = false, on_new = false;
  RefFigures base, next;
  std::optional<double> p;
  DiffStatus status = DiffStatus::Unchanged;
  bool shifted = false;
};

// family counts the tests that entered Holm's correction; regressed is set when the total or any
// group regressed.
struct Reference {
  std::map<std::string, RefGroup> groups;
  uint64_t base_span = 0, new_span = 0;
  std::optional<double> total_p;
  DiffStatus total_status = DiffStatus::Unchanged;
  size_t family = 0;
  bool regressed = false;
};

// Maps the metric to the figure it judges; the return after the switch covers values outside the
// enum.
uint64_t RefFigures::*chosen(DiffMetric metric) {
  switch (metric) {
    case DiffMetric::Critical:
      return &RefFigures::critical;
    case DiffMetric::Span:
      return &RefFigures::span;
    case DiffMetric::Work:
      return &RefFigures::work;
  }
  return &RefFigures::critical;
}

// A change counts only if it is nonzero and at least the larger of threshold_percent of the base
// value and min_cycles: with 5 % and 1000 cycles, a base of 10000 needs a change of 1000, not 500.
bool reference_moved(uint64_t before, uint64_t after, const ComparisonOptions& o) {
  const double change = static_cast<double>(after) - static_cast<double>(before);
  const double bar = std::max(o.threshold_percent / 100.0 * static_cast<double>(before),
                              static_cast<double>(o.min_cycles));
  return change != 0 && std::abs(change) >= bar;
}

// An unmoved figure is Unchanged whatever its p; a moved one is Inconclusive when its corrected p
// is 0.05 or more, and with no p at all the direction alone decides.
DiffStatus reference_status(uint64_t before, uint64_t after, std::optional<double> p,
                            const ComparisonOptions& o) {
  if (!reference_moved(before, after, o)) return DiffStatus::Unchanged;
  if (p && *p >= 0.05) return DiffStatus::Inconclusive;
  return after > before ? DiffStatus::Regressed : DiffStatus::Improved;
}

Reference reference(const std::vector<Steps>& base_steps, const std::vector<Steps>& new_steps,
                    const ComparisonOptions& o) {
  std::vector<RefRun> base, next;
  for (const Steps& s : base_steps) base.push_back(reference_run(s));
  for (const Steps& s : new_steps) next.push_back(reference_run(s));
  Reference out;
  std::set<std::string> names;
  // Every group name seen in any run on either side gets an entry.
  for (const auto* side : {&base, &next})
    for (const RefRun& r : *side)
      for (const auto& [name, f] : r.groups) names.insert(name);
  // A run without the group contributes 0, so a group missing from some runs is ranked with zeros
  // there.
  const auto values = [&](const std::vector<RefRun>& runs, const std::string& name,
                          uint64_t RefFigures::*figure) {
    std::vector<uint64_t> v;
    for (const RefRun& r : runs) {
      const auto at = r.groups.find(name);
      v.push_back(at == r.groups.end() ? 0 : at->second.*figure);
    }
    return v;
  };
  const auto spans = [](const std::vector<RefRun>& runs) {
    std::vector<uint64_t> v;
    for (const RefRun& r : runs) v.push_back(r.span);
    return v;
  };
  // Rank tests need at least two runs on each side; otherwise every p stays empty.
  const bool tested = base.size() >= 2 && next.size() >= 2;
  std::vector<double> family;
  std::vector<std::optional<double>*> where;
  // When all values on both sides are equal, p is set to 1.0 and the test stays out of the family;
  // otherwise the raw p joins it, with a pointer to where its corrected value goes. The pointers
  // stay valid because std::map does not move its elements on insertion.
  const auto test = [&](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                        std::optional<double>& p) {
    std::set<uint64_t> distinct(a.begin(), a.end());
    distinct.insert(b.begin(), b.end());
    if (distinct.size() == 1) {
      p = 1.0;
      return;
    }
    family.push_back(kiv_profile::mann_whitney(a, b).p);
    where.push_back(&p);
  };
  out.base_span = reference_median(spans(base));
  out.new_span = reference_median(spans(next));
  // The run span is tested first, so it is the family's first entry.
  if (tested) test(spans(base), spans(next), out.total_p);
  for (const std::string& name : names) {
    RefGroup& g = out.groups[name];
    for (const RefRun& r : base) g.on_base = g.on_base || r.groups.count(name) > 0;
    for (const RefRun& r : next) g.on_new = g.on_new || r.groups.count(name) > 0;
    // All three figures get medians on both sides, but only the chosen metric is tested.
    for (uint64_t RefFigures::*f : {&RefFigures::span, &RefFigures::work, &RefFigures::critical}) {
      g.base.*f = reference_median(values(base, name, f));
      g.next.*f = reference_median(values(next, name, f));
    }
    // Groups on only one side are never tested.
    if (tested && g.on_base && g.on_new)
      test(values(base, name, chosen(o.metric)), values(next, name, chosen(o.metric)), g.p);
  }
  out.family = family.size();
  // Holm's correction sees the whole family at once; each corrected value returns through `where`
  // in the same order.
  const std::vector<double> corrected = kiv_profile::holm(family);
  for (size_t i = 0; i < family.size(); ++i) *where[i] = corrected[i];
  out.total_status = reference_status(out.base_span, out.new_span, out.total_p, o);
  out.regressed = out.total_status == DiffStatus::Regressed;
  for (auto& [name, g] : out.groups) {
    if (!g.on_base) {
      g.status = DiffStatus::Added;
    } else if (!g.on_new) {
      g.status = DiffStatus::Removed;
    } else {
      g.status = reference_status(g.base.*chosen(o.metric), g.next.*chosen(o.metric), g.p, o);
      // Shifted means the span moved while neither work nor critical did. In the first case, mlp
      // on tile 2 starts 3000 cycles later, so its union grows from 40000 to 43000 with work and
      // critical unchanged.
      g.shifted = reference_moved(g.base.span, g.next.span, o) &&
                  !reference_moved(g.base.work, g.next.work, o) &&
                  !reference_moved(g.base.critical, g.next.critical, o);
    }
    out.regressed = out.regressed || g.status == DiffStatus::Regressed;
  }
  return out;
}

// ---- The cases ----

// `runs` copies of `steps`, each step's duration on each tile jittered by up to `jitter` cycles.
std::vector<Steps> runs_of(const Steps& steps, int runs, uint32_t jitter, std::mt19937& random) {
  // Each step on each tile gets its own uniform draw from 0 to `jitter` inclusive.
  std::uniform_int_distribution<uint32_t> noise(0, jitter);
  std::vector<Steps> out;
  for (int r = 0; r < runs; ++r) {
    Steps s = steps;
    for (auto& [tile, list] : s)
      for (auto& [operation, duration] : list) duration += noise(random);
    out.push_back(std::move(s));
  }
  return out;
}

// The same steps on `tiles` tiles, back to back.
Steps on_tiles(const std::vector<std::pair<std::string, uint32_t>>& list, uint32_t tiles = 4) {
  Steps steps;
  // Tiles are numbered 0 to tiles - 1.
  for (uint32_t t = 0; t < tiles; ++t) steps[t] = list;
  return steps;
}

struct Case {
  const char* what;
  std::vector<Steps> base, next;
  ComparisonOptions options;
  // Must name every group the engine reports, since the test looks names up with at().
  std::map<std::string, DiffStatus> statuses;  // as a reader must see them
  std::set<std::string> shifted;
  DiffStatus total;
  bool regressed;
};

std::vector<Case> cases() {
  // A fixed seed makes the jitter, and so each expected status, the same on every run.
  std::mt19937 random(20261215);
  std::vector<Case> out;
  const std::vector<std::pair<std::string, uint32_t>> four = {
      {"embed", 20'000}, {"attn", 10'000}, {"mlp", 40'000}, {"norm", 10'000}};
  {
    Steps slow = on_tiles(four);
    // Tile 2, second step: attn becomes 13000 cycles there, so its span becomes 13000 and its
    // critical goes from 10000 to 13000, and the run span goes from 80000 to 83000. With one run a
    // side there is no p, and direction alone decides.
    slow[2][1].second += 3'000;  // attn on tile 2
    out.push_back({"one step slower on one tile",
                   {on_tiles(four)},
                   {slow},
                   {},
                   {{"embed", DiffStatus::Unchanged},
                    {"attn", DiffStatus::Regressed},
                    {"mlp", DiffStatus::Unchanged},
                    {"norm", DiffStatus::Unchanged}},
                   {"mlp", "norm"},
                   DiffStatus::Regressed,
                   true});
    ComparisonOptions by_span;
    by_span.metric = DiffMetric::Span;
    // Judged on the span, mlp and norm regress too; they stay listed as shifted because shifting
    // compares all three figures whatever the metric.
    out.push_back({"the same, judged on the span",
                   {on_tiles(four)},
                   {slow},
                   by_span,
                   {{"embed", DiffStatus::Unchanged},
                    {"attn", DiffStatus::Regressed},
                    {"mlp", DiffStatus::Regressed},
                    {"norm", DiffStatus::Regressed}},
                   {"mlp", "norm"},
                   DiffStatus::Regressed,
                   true});
  }
  {
    // The same work, now uneven across the tiles.
    Steps uneven = on_tiles({{"mlp", 10'000}});
    // Work stays 40000, but critical and span both rise from 10000 to 13000.
    uneven[0][0].second = 7'000;
    uneven[1][0].second = 13'000;
    out.push_back({"a step that only became unbalanced",
                   {on_tiles({{"mlp", 10'000}})},
                   {uneven},
                   {},
                   {{"mlp", DiffStatus::Regressed}},
                   {},
                   DiffStatus::Regressed,
                   true});
    ComparisonOptions by_work;
    by_work.metric = DiffMetric::Work;
    // Work is unchanged, so mlp is Unchanged, yet the run span still rises from 10000 to 13000, so
    // the total regresses.
    out.push_back({"the same, judged on the work",
                   {on_tiles({{"mlp", 10'000}})},
                   {uneven},
                   by_work,
                   {{"mlp", DiffStatus::Unchanged}},
                   {},
                   DiffStatus::Regressed,
                   true});
  }
  // Base: span 20000, work 40000, critical 20000; new: span 10000, work 40000, critical 10000, so
  // both critical and total improve.
  out.push_back({"a step spread over more tiles",
                 {on_tiles({{"mlp", 20'000}}, 2)},
                 {on_tiles({{"mlp", 10'000}}, 4)},
                 {},
                 {{"mlp", DiffStatus::Improved}},
                 {},
                 DiffStatus::Improved,
                 false});
  {
    // Eight constant groups beside one that is 10 % slower in each of five runs a side: with
    // all nine in the family even the smallest p (2/252) would be corrected to 0.0714.
    std::vector<std::pair<std::string, uint32_t>> steps;
    for (int i = 0; i < 8; ++i) steps.push_back({"still" + std::to_string(i), 5'000});
    std::vector<std::pair<std::string, uint32_t>> slower = steps;
    // The still steps are identical in every run, so their p is 1.0 and they leave the family,
    // leaving the total and moving. Both sides sit apart, each raw p is 2/252, and Holm raises
    // both to about 0.016.
    steps.push_back({"moving", 50'000});
    slower.push_back({"moving", 55'000});
    std::map<std::string, DiffStatus> statuses;
    for (int i = 0; i < 8; ++i) statuses["still" + std::to_string(i)] = DiffStatus::Unchanged;
    statuses["moving"] = DiffStatus::Regressed;
    // Only the moving step jitters; the constant ones stay exact.
    std::vector<Steps> base, next;
    std::uniform_int_distribution<uint32_t> noise(0, 200);
    for (int r = 0; r < 5; ++r) {
      Steps b = on_tiles(steps, 1), n = on_tiles(slower, 1);
      // back() is the moving step, the last in each list.
      b[0].back().second += noise(random);
      n[0].back().second += noise(random);
      base.push_back(b);
      next.push_back(n);
    }
    out.push_back({"constant groups leave the family",
                   base,
                   next,
                   {},
                   statuses,
                   {},
                   DiffStatus::Regressed,
                   true});
  }
  {
    // Twenty steps, ten runs a side, one step 10 % slower; noise of up to 1 % everywhere.
    std::vector<std::pair<std::string, uint32_t>> steps, slower;
    std::map<std::string, DiffStatus> statuses;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "op" + std::to_string(100 + i);
      steps.push_back({name, 20'000});
      slower.push_back({name, i == 7 ? 22'000 : 20'000});
      statuses[name] = i == 7 ? DiffStatus::Regressed : DiffStatus::Unchanged;
    }
    // Family of 21: op107 sits fully apart at about 2/184756 raw, still far below 0.05 after
    // correction, while the run span grows only 2000 cycles on about 400000 and is expected
    // Unchanged.
    out.push_back({"ten runs a side, twenty groups, one 10 % slower",
                   runs_of(on_tiles(steps, 2), 10, 200, random),
                   runs_of(on_tiles(slower, 2), 10, 200, random),
                   {},
                   statuses,
                   {},
                   DiffStatus::Unchanged,
                   true});
    std::map<std::string, DiffStatus> unchanged = statuses;
    unchanged["op107"] = DiffStatus::Unchanged;
    // Both sides draw from the same steps, so nothing may be reported as changed.
    out.push_back({"ten runs a side, twenty groups, noise alone",
                   runs_of(on_tiles(steps, 2), 10, 200, random),
                   runs_of(on_tiles(steps, 2), 10, 200, random),
                   {},
                   unchanged,
                   {},
                   DiffStatus::Unchanged,
                   false});
  }
  return out;
}

// Each case is checked twice: field by field against the reference, then against the statuses
// stated by hand.
TEST(RunComparisonReference, EngineAgreesWithTheStepsAndTheStoryIsRight) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    std::vector<RunFigures> base, next;
    for (const Steps& s : c.base) base.push_back(engine_figures(s));
    for (const Steps& s : c.next) next.push_back(engine_figures(s));
    const Comparison got = kiv_profile::compare_runs(base, next, c.options);
    const Reference want = reference(c.base, c.next, c.options);

    EXPECT_EQ(got.total.base, want.base_span);
    EXPECT_EQ(got.total.next, want.new_span);
    // p is present only when both sides have at least two runs.
    EXPECT_EQ(got.total.p.has_value(), want.total_p.has_value());
    if (got.total.p && want.total_p) {
      EXPECT_NEAR(*got.total.p, *want.total_p, 1e-12);
    }
    EXPECT_EQ(got.total.status, want.total_status);
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.regressed, want.regressed);
    // With equal sizes, looking each engine group up with at() also fails on any name the
    // reference lacks.
    ASSERT_EQ(got.groups.size(), want.groups.size());
    for (const GroupChange& g : got.groups) {
      SCOPED_TRACE(g.name);
      const RefGroup& r = want.groups.at(g.name);
      ASSERT_EQ(g.base.has_value(), r.on_base);
      ASSERT_EQ(g.next.has_value(), r.on_new);
      if (g.base) {
        EXPECT_EQ(g.base->phase_cycles, r.base.span);
        EXPECT_EQ(g.base->work_cycles, r.base.work);
        EXPECT_EQ(g.base->critical_tile_cycles, r.base.critical);
      }
      if (g.next) {
        EXPECT_EQ(g.next->phase_cycles, r.next.span);
        EXPECT_EQ(g.next->work_cycles, r.next.work);
        EXPECT_EQ(g.next->critical_tile_cycles, r.next.critical);
      }
      const uint64_t RefFigures::*f = chosen(c.options.metric);
      // change is the new median minus the base median of the chosen figure, signed.
      EXPECT_EQ(g.change, static_cast<int64_t>(r.next.*f) - static_cast<int64_t>(r.base.*f));
      EXPECT_EQ(g.p.has_value(), r.p.has_value());
      if (g.p && r.p) {
        EXPECT_NEAR(*g.p, *r.p, 1e-12);
      }
      EXPECT_EQ(g.status, r.status);
      EXPECT_EQ(g.shifted, r.shifted);
    }

    // What a reader must see, stated by hand.
    EXPECT_EQ(got.total.status, c.total);
    EXPECT_EQ(got.regressed, c.regressed);
    for (const GroupChange& g : got.groups) {
      EXPECT_EQ(g.status, c.statuses.at(g.name)) << g.name;
      EXPECT_EQ(g.shifted, c.shifted.count(g.name) > 0) << g.name;
    }
  }
}

TEST(RunComparisonReference, TheFamilyDecidesWhetherAnyChangeCanBeSignificant) {
  // Five runs a side and twenty groups each twice as slow in every new run: every group moves
  // the same way, so each raw p is the smallest, 2/252; with 21 tests it cannot pass 0.05, and a
  // warning says how many runs a side would let it.
  std::vector<std::pair<std::string, uint32_t>> steps, slower;
  for (int i = 0; i < 20; ++i) {
    steps.push_back({"op" + std::to_string(100 + i), 10'000});
    slower.push_back({"op" + std::to_string(100 + i), 20'000});
  }
  std::mt19937 random(7);
  std::vector<RunFigures> base, next;
  for (const Steps& s : runs_of(on_tiles(steps, 1), 5, 100, random))
    base.push_back(engine_figures(s));
  for (const Steps& s : runs_of(on_tiles(slower, 1), 5, 100, random))
    next.push_back(engine_figures(s));
  const Comparison c = kiv_profile::compare_runs(base, next, {});
  // Twenty groups plus the run span; noise of up to 100 cycles on 10000 against 20000 keeps every
  // test fully apart.
  EXPECT_EQ(c.family, 21u);
  // Each group moved but its corrected p, 21 x 2/252 = 0.1667, is above 0.05, and Inconclusive
  // does not count as a regression.
  for (const GroupChange& g : c.groups) EXPECT_EQ(g.status, DiffStatus::Inconclusive) << g.name;
  EXPECT_FALSE(c.regressed);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0],
            "5 base and 5 new runs: no change can reach significance among 21 tests (the "
            "smallest corrected p is 0.1667); 6 runs a side would let one");
  // Six runs a side: 2/924 x 21 = 0.045.
  EXPECT_EQ(kiv_profile::runs_for_significance(21, 0.05), 6u);
  // Both sides of the boundary: six runs a side pass the family of 21 and five do not.
  EXPECT_LT(kiv_profile::smallest_p(6, 6) * 21, 0.05);
  EXPECT_GE(kiv_profile::smallest_p(5, 5) * 21, 0.05);
}

}  // namespace
