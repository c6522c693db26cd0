/*
 * Compares two sides of profiling runs, base and new, group by group. run_figures reduces each
 * profile to per-group figures by querying it without limits and with per-tile work. compare_runs
 * matches groups by name and dimensions across every run and takes the median of each figure per
 * side. When both sides have at least two runs, it rank-tests the chosen metric and Holm-corrects
 * all p values as one family. It then judges each change against a bar and returns the groups
 * sorted and cut to the limit, with warnings about how comparable the runs are.
 */
#include "profile/run_comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <utility>

#include "profile/rank_test.h"

namespace kiv_profile {

RunFigures run_figures(std::string path, const ProfileReport& report, Query query) {
  // No group limit and no sample listing, so every group is counted; tile work is turned on
  // because the critical tile and the imbalance below need it.
  query.limit.reset();
  query.sample_limit = 0;
  query.tile_work = true;
  QueryReport result = kiv_profile::query(report, query);
  RunFigures run;
  run.path = std::move(path);
  run.clock_hz = report.clock_hz;
  run.span_cycles = result.profile_span_cycles;
  run.matched_sample_count = result.matched_sample_count;
  run.tiles.reserve(report.tiles.size());
  for (const TileProfile& tile : report.tiles) run.tiles.push_back(tile.physical_tile);
  // Sorted and unique, so tile sets can be compared with == and the set algorithms in
  // add_warnings.
  std::sort(run.tiles.begin(), run.tiles.end());
  run.tiles.erase(std::unique(run.tiles.begin(), run.tiles.end()), run.tiles.end());
  run.groups.reserve(result.groups.size());
  for (GroupSummary& g : result.groups) {
    // The work of the busiest single tile in the group; 0 when the group has no tile work.
    uint64_t critical = 0;
    for (const TileWork& t : g.tile_work) critical = std::max(critical, t.work_cycles);
    // The inner braces follow GroupFigures' field order: phase, work, critical, samples, tiles,
    // p95 and maximum. Moving out of `g` is fine because `result` is local.
    run.groups.push_back({std::move(g.name),
                          std::move(g.dimensions),
                          {g.phase_cycles, g.work_cycles, critical, g.sample_count, g.tile_count,
                           g.p95_cycles, g.maximum_cycles},
                          std::move(g.tile_work)});
  }
  return run;
}

std::string_view status_name(DiffStatus status) {
  switch (status) {
    case DiffStatus::Regressed:
      return "regressed";
    case DiffStatus::Improved:
      return "improved";
    case DiffStatus::Inconclusive:
      return "inconclusive";
    case DiffStatus::Unchanged:
      return "unchanged";
    case DiffStatus::Added:
      return "added";
    case DiffStatus::Removed:
      return "removed";
  }
  // Reached only for a value outside the enumerators.
  return "unchanged";
}

// Returns a pointer to a member, so the code after it reads whichever figure the metric names
// without a switch of its own.
uint64_t GroupFigures::*metric_figure(DiffMetric metric) {
  switch (metric) {
    case DiffMetric::Critical:
      return &GroupFigures::critical_tile_cycles;
    case DiffMetric::Span:
      return &GroupFigures::phase_cycles;
    case DiffMetric::Work:
      return &GroupFigures::work_cycles;
  }
  return &GroupFigures::critical_tile_cycles;
}

namespace {

// The median; of an even count, the mean of the two middle values rounded down.
uint64_t median(std::vector<uint64_t> values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  // nth_element puts the upper middle value at `mid` with nothing larger before it, so the largest
  // of the first `mid` values is the lower middle. For {7, 2, 9, 4}, mid is 2, upper is 7 and
  // lower is 4, giving 2 + 3 + (0 + 1) / 2 = 5.
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(mid), values.end());
  const uint64_t upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const uint64_t lower =
      *std::max_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(mid));
  // Each half is taken before adding, so two values near 2^64 cannot overflow.
  return lower / 2 + upper / 2 + (lower % 2 + upper % 2) / 2;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

// The largest tile's work over the mean work of the group's active tiles; 0 without work.
double imbalance(const RunGroup& group) {
  const uint64_t work = group.figures.work_cycles;
  if (work == 0 || group.tile_work.empty()) return 0;
  uint64_t largest = 0;
  for (const TileWork& t : group.tile_work) largest = std::max(largest, t.work_cycles);
  // The mean is over the tiles listed in tile_work. For work_cycles 300 over three tiles with the
  // largest at 200, the mean is 100 and the imbalance is 2.0.
  const double mean = static_cast<double>(work) / static_cast<double>(group.tile_work.size());
  return static_cast<double>(largest) / mean;
}

// A group across the runs of both sides: its place in each run, null where the run lacks it.
struct Matched {
  std::string name;
  Dimensions dimensions;
  std::vector<const RunGroup*> base;
  std::vector<const RunGroup*> next;
};

bool present(const std::vector<const RunGroup*>& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const RunGroup* g) { return g != nullptr; });
}

// One figure of a group in each run of a side, 0 where the run lacks the group.
std::vector<uint64_t> per_run(const std::vector<const RunGroup*>& runs,
                              uint64_t GroupFigures::*figure) {
  std::vector<uint64_t> values;
  values.reserve(runs.size());
  // A run without the group counts as 0, so a group missing from some runs pulls the side's median
  // down.
  for (const RunGroup* g : runs) values.push_back(g != nullptr ? g->figures.*figure : 0);
  return values;
}

SideFigures side_figures(const std::vector<const RunGroup*>& runs) {
  SideFigures side;
  // Each figure's median is taken on its own, so one side's figures may come from different runs.
  for (uint64_t GroupFigures::*figure :
       {&GroupFigures::phase_cycles, &GroupFigures::work_cycles,
        &GroupFigures::critical_tile_cycles, &GroupFigures::sample_count, &GroupFigures::tile_count,
        &GroupFigures::p95_cycles, &GroupFigures::maximum_cycles})
    side.*figure = median(per_run(runs, figure));
  std::vector<double> imbalances;
  // As with the figures, a run without the group contributes an imbalance of 0.
  for (const RunGroup* g : runs) imbalances.push_back(g != nullptr ? imbalance(*g) : 0.0);
  side.imbalance = median(std::move(imbalances));
  // The critical tile: the most work summed over the runs, the lowest tile on a tie.
  std::map<uint32_t, uint64_t> summed;
  for (const RunGroup* g : runs)
    if (g != nullptr)
      for (const TileWork& t : g->tile_work) summed[t.tile] += t.work_cycles;
  uint64_t most = 0;
  bool first = true;
  // std::map visits tiles in ascending order and only a strictly larger sum replaces the choice,
  // so the lowest tile wins a tie. Without any tile work, critical_tile keeps its default.
  for (const auto& [tile, work] : summed) {
    if (first || work > most) {
      side.critical_tile = tile;
      most = work;
      first = false;
    }
  }
  return side;
}

// Each tile's work in the group on both sides: the median over each side's runs.
std::vector<TileChange> tile_changes(const Matched& group) {
  std::map<uint32_t, std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> work;
  const auto gather = [&](const std::vector<const RunGroup*>& runs, bool base) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r] == nullptr) continue;
      for (const TileWork& t : runs[r]->tile_work) {
        auto& [base_work, new_work] = work[t.tile];
        std::vector<uint64_t>& side = base ? base_work : new_work;
        // Slot r stands for run r. Resizing to the side's run count is harmless on later visits,
        // and runs without the tile keep 0.
        side.resize(runs.size());
        side[r] = t.work_cycles;
      }
    }
  };
  gather(group.base, true);
  gather(group.next, false);
  std::vector<TileChange> changes;
  changes.reserve(work.size());
  for (auto& [tile, sides] : work) {
    // A tile seen on one side only gets a vector of zeros for the other side, so its median there
    // is 0.
    sides.first.resize(group.base.size());
    sides.second.resize(group.next.size());
    changes.push_back({tile, median(std::move(sides.first)), median(std::move(sides.second))});
  }
  return changes;
}

double share(uint64_t phase_cycles, uint64_t span) {
  // Percent of the span; a span of 0 gives 0 rather than dividing by it.
  return span == 0 ? 0.0 : static_cast<double>(phase_cycles) * 100.0 / static_cast<double>(span);
}

SideRuns side_runs(const std::vector<RunFigures>& runs) {
  SideRuns side;
  for (const RunFigures& run : runs) {
    side.paths.push_back(run.path);
    side.span_cycles.push_back(run.span_cycles);
    side.matched_sample_counts.push_back(run.matched_sample_count);
  }
  side.span_median = median(side.span_cycles);
  side.matched_median = median(side.matched_sample_counts);
  return side;
}

// What the runs' tile sets and clocks say about how comparable the two sides are.
void add_warnings(const std::vector<RunFigures>& base, const std::vector<RunFigures>& next,
                  Comparison& out) {
  const auto uniform = [](const std::vector<RunFigures>& runs) {
    return std::all_of(runs.begin(), runs.end(),
                       [&](const RunFigures& r) { return r.tiles == runs.front().tiles; });
  };
  const auto tiles_of = [](const std::vector<RunFigures>& runs) {
    std::vector<uint32_t> all;
    for (const RunFigures& r : runs) all.insert(all.end(), r.tiles.begin(), r.tiles.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  };
  const std::vector<uint32_t> base_tiles = tiles_of(base);
  const std::vector<uint32_t> new_tiles = tiles_of(next);
  // Both inputs are sorted and unique, so out.tiles is their sorted union.
  std::set_union(base_tiles.begin(), base_tiles.end(), new_tiles.begin(), new_tiles.end(),
                 std::back_inserter(out.tiles));
  // For base {0, 1, 2} and new {1, 2, 3}, the warning reports 1 tile only in base and 1 only in
  // new.
  if (base_tiles != new_tiles) {
    std::vector<uint32_t> only_base, only_new;
    std::set_difference(base_tiles.begin(), base_tiles.end(), new_tiles.begin(), new_tiles.end(),
                        std::back_inserter(only_base));
    std::set_difference(new_tiles.begin(), new_tiles.end(), base_tiles.begin(), base_tiles.end(),
                        std::back_inserter(only_new));
    out.warnings.push_back(
        fmt::format("base and new differ in tile set: {} tiles only in base, {} only in new",
                    only_base.size(), only_new.size()));
  }
  const auto clocks_of = [](const std::vector<RunFigures>& runs) {
    std::vector<uint64_t> clocks;
    for (const RunFigures& r : runs) clocks.push_back(r.clock_hz);
    std::sort(clocks.begin(), clocks.end());
    clocks.erase(std::unique(clocks.begin(), clocks.end()), clocks.end());
    return clocks;
  };
  const std::vector<uint64_t> base_clocks = clocks_of(base);
  const std::vector<uint64_t> new_clocks = clocks_of(next);
  // The sets of distinct clocks are compared, joined with "/". Base {1e9} against new {1e9, 2e9}
  // warns even though they share a clock.
  if (base_clocks != new_clocks) {
    out.warnings.push_back(fmt::format("base and new clocks differ: {} Hz and {} Hz",
                                       fmt::join(base_clocks, "/"), fmt::join(new_clocks, "/")));
  }
  if (!uniform(base)) out.warnings.push_back("base runs differ in tile set");
  if (!uniform(next)) out.warnings.push_back("new runs differ in tile set");
  // Warns only when exactly one side has a single run; with one run on both sides no warning is
  // added here.
  if ((base.size() == 1) != (next.size() == 1)) {
    out.warnings.push_back(
        "one run on a side: changes are measured against the bar only, without a significance "
        "test");
  }
}

// Whether the rank test can tell anything with this many runs and tests: the smallest p the test
// can give, corrected for the whole family, against the significance level.
void add_significance_warning(size_t n, size_t m, Comparison& out) {
  // A family of 0 means nothing was tested, and Holm has no bound to report.
  if (!out.tested || out.family == 0) return;
  // Holm scales the smallest p by the family size. With 3 runs a side there are C(6, 3) = 20
  // orderings, so the smallest exact p is 2/20 = 0.1, and 0.2 in a family of 2.
  const double smallest = std::min(1.0, smallest_p(n, m) * static_cast<double>(out.family));
  if (smallest >= kSignificance) {
    const size_t runs = runs_for_significance(out.family, kSignificance);
    out.warnings.push_back(fmt::format(
        "{} base and {} new runs: no change can reach significance among {} tests (the smallest "
        "corrected p is {:.4g}); {}",
        n, m, out.family, smallest,
        runs != 0 ? fmt::format("{} runs a side would let one", runs)
                  : std::string("no run count would let one")));
  } else if (n < kRunsForSignificance || m < kRunsForSignificance) {
    out.warnings.push_back(
        fmt::format("{} base and {} new runs: with fewer than {} runs on a side few changes can "
                    "reach significance",
                    n, m, kRunsForSignificance));
  }
}

// The bar a figure must move by: a share of its base value, but at least the cycle floor.
double bar(uint64_t base, const ComparisonOptions& options) {
  // With a threshold of 5 percent, a base of 1000 and min_cycles 100, the bar is max(50, 100) =
  // 100 cycles.
  return std::max(options.threshold_percent / 100.0 * static_cast<double>(base),
                  static_cast<double>(options.min_cycles));
}

int64_t difference(uint64_t before, uint64_t after) {
  // The subtraction is done on the unsigned values in the order that cannot wrap, and the sign is
  // applied afterwards.
  return after >= before ? static_cast<int64_t>(after - before)
                         : -static_cast<int64_t>(before - after);
}

bool moved(uint64_t before, uint64_t after, const ComparisonOptions& options) {
  const int64_t change = difference(before, after);
  // A change of zero never counts as moved, even when the bar is 0.
  return change != 0 && std::abs(static_cast<double>(change)) >= bar(before, options);
}

// The status of a figure found on both sides.
DiffStatus judged(uint64_t before, uint64_t after, const std::optional<double>& p,
                  const ComparisonOptions& options) {
  if (!moved(before, after, options)) return DiffStatus::Unchanged;
  // Without a p value the bar alone decides. A p of exactly kSignificance, or NaN, is
  // inconclusive.
  if (p && !(*p < kSignificance)) return DiffStatus::Inconclusive;
  return after > before ? DiffStatus::Regressed : DiffStatus::Improved;
}

DiffStatus status_of(const GroupChange& g, uint64_t GroupFigures::*figure,
                     const ComparisonOptions& options) {
  // Presence is decided before the bar, so a group on one side only is added or removed whatever
  // its size.
  if (!g.base) return DiffStatus::Added;
  if (!g.next) return DiffStatus::Removed;
  return judged((*g.base).*figure, (*g.next).*figure, g.p, options);
}

// Span moved, own cost did not.
bool shifted(const GroupChange& g, const ComparisonOptions& options) {
  if (!g.base || !g.next) return false;
  const auto moved_figure = [&](uint64_t GroupFigures::*figure) {
    return moved((*g.base).*figure, (*g.next).*figure, options);
  };
  return moved_figure(&GroupFigures::phase_cycles) && !moved_figure(&GroupFigures::work_cycles) &&
         !moved_figure(&GroupFigures::critical_tile_cycles);
}

// Every run of both sides gave the same value: no ordering of the runs can make the test
// significant, so the test leaves the family (Tarone's rule for discrete tests).
bool constant(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  // The inputs are never empty, since this is reached only when both sides have at least two runs.
  const uint64_t first = a.front();
  const auto same = [&](uint64_t v) { return v == first; };
  return std::all_of(a.begin(), a.end(), same) && std::all_of(b.begin(), b.end(), same);
}

uint64_t magnitude(int64_t change) {
  // Negating in unsigned arithmetic also gives the right magnitude for the most negative int64_t.
  return change < 0 ? uint64_t{0} - static_cast<uint64_t>(change) : static_cast<uint64_t>(change);
}

// The listing order; names are unique, so it is total.
bool listed_before(DiffOrder order, const GroupChange& a, const GroupChange& b) {
  const auto base_of = [](const GroupChange& g) { return g.base ? g.base->phase_cycles : 0; };
  const auto new_of = [](const GroupChange& g) { return g.next ? g.next->phase_cycles : 0; };
  switch (order) {
    case DiffOrder::Change:
      // Larger moves come first in either direction; equal magnitudes fall through to the name.
      if (magnitude(a.change) != magnitude(b.change))
        return magnitude(a.change) > magnitude(b.change);
      break;
    case DiffOrder::Percent:
      // Groups with a percent come before those without one, which are those with a base figure of
      // 0.
      if (a.percent.has_value() != b.percent.has_value()) return a.percent.has_value();
      if (a.percent && std::abs(*a.percent) != std::abs(*b.percent))
        return std::abs(*a.percent) > std::abs(*b.percent);
      break;
    case DiffOrder::Name:
      break;
    case DiffOrder::Base:
      if (base_of(a) != base_of(b)) return base_of(a) > base_of(b);
      break;
    case DiffOrder::New:
      if (new_of(a) != new_of(b)) return new_of(a) > new_of(b);
      break;
  }
  // Name and then dimensions end every case, and no two groups share both, so the sort has a
  // strict total order.
  if (a.name != b.name) return a.name < b.name;
  return a.dimensions < b.dimensions;
}

}  // namespace

Comparison compare_runs(const std::vector<RunFigures>& base, const std::vector<RunFigures>& next,
                        const ComparisonOptions& options) {
  Comparison out;
  out.base = side_runs(base);
  out.next = side_runs(next);
  add_warnings(base, next, out);

  // Groups are matched by name and dimensions across every run of both sides.
  std::map<std::pair<std::string_view, const Dimensions*>, size_t,
           bool (*)(const std::pair<std::string_view, const Dimensions*>&,
                    const std::pair<std::string_view, const Dimensions*>&)>
      index([](const auto& a, const auto& b) {
        // Keys hold views into the runs' names and pointers to their dimensions, so the index is
        // valid only while `base` and `next` live. Dimensions are compared by value, not by
        // address.
        if (a.first != b.first) return a.first < b.first;
        return *a.second < *b.second;
      });
  std::vector<Matched> matched;
  const auto gather = [&](const std::vector<RunFigures>& runs, bool is_base) {
    for (size_t r = 0; r < runs.size(); ++r) {
      for (const RunGroup& g : runs[r].groups) {
        // The first sighting of a name and dimensions gets the next index in `matched`; later
        // sightings reuse it.
        const auto [at, added] = index.try_emplace({g.name, &g.dimensions}, matched.size());
        if (added) {
          // Both lists are sized to their side's run count and start null, so a run that lacks the
          // group stays null.
          matched.push_back({g.name, g.dimensions, std::vector<const RunGroup*>(base.size()),
                             std::vector<const RunGroup*>(next.size())});
        }
        (is_base ? matched[at->second].base : matched[at->second].next)[r] = &g;
      }
    }
  };
  gather(base, true);
  gather(next, false);

  out.metric = options.metric;
  uint64_t GroupFigures::*const figure = metric_figure(options.metric);
  // A rank test needs at least two runs on each side.
  out.tested = base.size() >= 2 && next.size() >= 2;
  // When there is no test, the tester is built for 1 against 1, so no large distribution is worked
  // out, and it is never used.
  const MannWhitney tester(out.tested ? base.size() : 1, out.tested ? next.size() : 1);
  // The family of tests Holm corrects together: each p value and where it goes.
  std::vector<double> p_values;
  std::vector<std::optional<double>*> p_targets;
  const auto test = [&](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b,
                        std::optional<double>& target) {
    // A test whose values are all equal gets p = 1 and stays out of the family, so it does not
    // raise the others' correction.
    if (constant(a, b)) {
      target = 1.0;
      return;
    }
    p_values.push_back(tester.test(a, b).p);
    p_targets.push_back(&target);
  };

  TotalChange& total = out.total;
  total.base = out.base.span_median;
  total.next = out.next.span_median;
  total.change = difference(total.base, total.next);
  // A base of 0 leaves the percent empty, which also decides its place in the Percent order.
  if (total.base != 0)
    total.percent = static_cast<double>(total.change) * 100.0 / static_cast<double>(total.base);
  // The total's test joins the same family as the group tests.
  if (out.tested) test(out.base.span_cycles, out.next.span_cycles, total.p);

  std::vector<GroupChange> groups;
  groups.reserve(matched.size());
  for (const Matched& m : matched) {
    GroupChange g;
    g.name = m.name;
    g.dimensions = m.dimensions;
    if (present(m.base)) g.base = side_figures(m.base);
    if (present(m.next)) g.next = side_figures(m.next);
    const uint64_t before = g.base ? (*g.base).*figure : 0;
    const uint64_t after = g.next ? (*g.next).*figure : 0;
    g.change = difference(before, after);
    if (before != 0)
      g.percent = static_cast<double>(g.change) * 100.0 / static_cast<double>(before);
    // The change in share is in percentage points, each side measured against its own median span.
    g.share_change = share(g.next ? g.next->phase_cycles : 0, out.next.span_median) -
                     share(g.base ? g.base->phase_cycles : 0, out.base.span_median);
    g.shifted = shifted(g, options);
    g.tiles = tile_changes(m);
    groups.push_back(std::move(g));
  }
  // The p values are taken once every group has its place: the targets point into `groups`.
  if (out.tested) {
    for (size_t i = 0; i < groups.size(); ++i) {
      // Only groups present on both sides are tested; added and removed groups keep an empty p.
      // matched[i] and groups[i] share an index because groups are built in matched order.
      if (groups[i].base && groups[i].next)
        test(per_run(matched[i].base, figure), per_run(matched[i].next, figure), groups[i].p);
    }
  }
  out.family = p_values.size();
  const std::vector<double> corrected = holm(p_values);
  // holm returns its values in input order, so corrected[i] belongs to p_targets[i].
  for (size_t i = 0; i < corrected.size(); ++i) *p_targets[i] = corrected[i];
  add_significance_warning(base.size(), next.size(), out);

  // Statuses are judged after the correction, because `judged` reads the corrected p values.
  total.status = judged(total.base, total.next, total.p, options);
  // The regression flag is set before the limit cuts the listing, so a regressed group that is cut
  // off still counts.
  out.regressed = total.status == DiffStatus::Regressed;
  for (GroupChange& g : groups) {
    g.status = status_of(g, figure, options);
    if (g.status == DiffStatus::Regressed) out.regressed = true;
  }

  std::sort(groups.begin(), groups.end(), [&](const GroupChange& a, const GroupChange& b) {
    return listed_before(options.order, a, b);
  });
  // The limit keeps the first groups in the chosen order.
  if (options.limit && *options.limit < groups.size()) groups.resize(*options.limit);
  out.groups = std::move(groups);
  return out;
}

}  // namespace kiv_profile
