// Comparing runs: what changed between a base and a new build, per group of a query, over one or
// more profiles (runs) of each. A group's figure on a side is its median over the side's runs;
// a step lasts as long as its slowest tile, so beside the span the comparison keeps how unequal
// the tiles' work is and which tile did the most. With at least two runs on each side, a rank
// test tells change from run-to-run noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.h"
#include "profile/query.h"
#include "support/enum_names.h"

namespace kiv_profile {

// The figures of a group that are compared: one run's, or a side's medians.
struct GroupFigures {
  uint64_t phase_cycles = 0;
  uint64_t work_cycles = 0;
  uint64_t critical_tile_cycles = 0;  // the largest work of one tile in the group
  uint64_t sample_count = 0;
  uint64_t tile_count = 0;
  uint64_t p95_cycles = 0;
  uint64_t maximum_cycles = 0;
};

// One group of one run, as the comparison keeps it.
struct RunGroup {
  std::string name;
  Dimensions dimensions;
  GroupFigures figures;
  std::vector<TileWork> tile_work;  // by tile
};

// What one run contributes; the profile itself can be released once this is made.
struct RunFigures {
  std::string path;
  uint64_t clock_hz = 0;
  uint64_t span_cycles = 0;
  uint64_t matched_sample_count = 0;
  std::vector<uint32_t> tiles;  // the profile's physical tiles, ascending
  std::vector<RunGroup> groups;
};

// Runs `query` over `report` keeping every group, with its work per tile.
RunFigures run_figures(std::string path, const ProfileReport& report, Query query);

enum class DiffStatus : uint8_t { Regressed, Improved, Inconclusive, Unchanged, Added, Removed };

// "regressed", "improved", "inconclusive", "unchanged", "added", "removed".
std::string_view status_name(DiffStatus status);

enum class DiffOrder : uint8_t { Change, Percent, Name, Base, New };

inline constexpr kiv_support::EnumName<DiffOrder> kDiffOrderNames[] = {
    {DiffOrder::Change, "change"}, {DiffOrder::Percent, "percent"}, {DiffOrder::Name, "name"},
    {DiffOrder::Base, "base"},     {DiffOrder::New, "new"},
};
static_assert(kiv_support::names_every_value(kDiffOrderNames, DiffOrder::New));

// The figure a group's status, change, percent and p are of.
enum class DiffMetric : uint8_t { Critical, Span, Work };

inline constexpr kiv_support::EnumName<DiffMetric> kDiffMetricNames[] = {
    {DiffMetric::Critical, "critical"}, {DiffMetric::Span, "span"}, {DiffMetric::Work, "work"}};
static_assert(kiv_support::names_every_value(kDiffMetricNames, DiffMetric::Work));

// The figure `metric` selects.
uint64_t GroupFigures::*metric_figure(DiffMetric metric);

// A group's figures on one side: medians over the side's runs, but the critical tile, which has
// the most work summed over them (the lowest such tile on a tie).
struct SideFigures : GroupFigures {
  double imbalance = 0;  // the largest tile's work over the mean of the active tiles'
  uint32_t critical_tile = 0;
};

// A tile's work in a group on each side, the median over the side's runs.
struct TileChange {
  uint32_t tile = 0;
  uint64_t base_work = 0;
  uint64_t new_work = 0;
};

struct GroupChange {
  std::string name;
  Dimensions dimensions;
  DiffStatus status = DiffStatus::Unchanged;
  std::optional<SideFigures> base;  // absent for a group found on the new side only
  std::optional<SideFigures> next;  // the new side; absent for a group of the base only
  int64_t change = 0;               // of the metric, new minus base
  std::optional<double> percent;    // change over base, absent when base is 0
  double share_change = 0;          // of the group's share of the span, percentage points
  std::optional<double> p;          // Holm-corrected; absent when not tested
  // The span moved by the bar while neither the work nor the critical tile cycles did: the group
  // started or ended at another time because of another step.
  bool shifted = false;
  std::vector<TileChange> tiles;  // tiles with work on either side, ascending
};

// The whole run: each run's span, the median per side.
struct TotalChange {
  DiffStatus status = DiffStatus::Unchanged;
  uint64_t base = 0;
  uint64_t next = 0;
  int64_t change = 0;
  std::optional<double> percent;
  std::optional<double> p;
};

struct SideRuns {
  std::vector<std::string> paths;
  std::vector<uint64_t> span_cycles;
  std::vector<uint64_t> matched_sample_counts;
  uint64_t span_median = 0;
  uint64_t matched_median = 0;
};

struct ComparisonOptions {
  double threshold_percent = 2.0;  // the bar: this much of the base span ...
  uint64_t min_cycles = 1000;      // ... but at least this many cycles
  DiffMetric metric = DiffMetric::Critical;
  DiffOrder order = DiffOrder::Change;
  std::optional<size_t> limit;  // groups listed after sorting
};

// p values below this make a change significant.
inline constexpr double kSignificance = 0.05;
// Runs per side below which the warning on significance is given.
inline constexpr size_t kRunsForSignificance = 4;

struct Comparison {
  DiffMetric metric = DiffMetric::Critical;
  SideRuns base;
  SideRuns next;
  TotalChange total;
  std::vector<uint32_t> tiles;  // every physical tile of either side, ascending
  std::vector<std::string> warnings;
  std::vector<GroupChange> groups;  // sorted and cut to the limit
  bool regressed = false;           // the total or some group regressed, listed or not
  bool tested = false;              // p values were computed
  size_t family = 0;                // tests in the Holm family: the total and the groups
};

// Both sides hold at least one run.
Comparison compare_runs(const std::vector<RunFigures>& base, const std::vector<RunFigures>& next,
                        const ComparisonOptions& options);

}  // namespace kiv_profile
