// The query engine: one pass over every sample of the profile, then one summary per group.
//
// The pass computes each sample's offset and duration, the tiles' spans, and feeds the matching
// samples into their group's accumulator. Groups are found by a compact key that stands for the
// group name one to one (the step's kernel or operation text, the kind, the tile, the phase and
// epoch, the metadata value), so the pass formats no names and allocates nothing per sample
// beyond the growth of each group's arrays; a group's name and dimensions are made once, when
// the group is created.
//
// A first walk counts the samples of each step shape, so that each shape is decided once and
// every group's run lists get their room ahead, in one arena (run_arena.h). Both walks and the
// summaries are split over the two processors for large profiles: each walk in two shares of
// tiles that write their runs to separate room in each list, the summaries group by group.
//
// Summaries: the percentiles need only selection, not a full sort; the busy span of a phase is
// the length of the union of the intervals of all the group's samples in that phase.
#include "profile/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "profile/huge_allocator.h"
#include "profile/run_arena.h"

namespace kiv_profile {

namespace {

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";

template <class T>
using HugeVector = std::vector<T, HugeAllocator<T>>;

// The first metadata value of `sample` under `key`, or "(missing)".
std::string_view metadata_value(const CycleSample& sample, std::string_view key) {
  for (const kiv_package::ProfileMetadata& entry : sample.step.metadata)
    if (entry.name == key) return entry.value;
  return kMissing;
}

uint64_t phase_key(uint32_t phase, uint32_t epoch) {
  return uint64_t{phase} << 32 | epoch;
}

// Stands for one group name: a text (kernel, operation, metadata value) or a number (kind, tile,
// phase and epoch), depending on the grouping.
struct GroupId {
  uint64_t number = 0;
  std::string_view text;
  bool operator==(const GroupId&) const = default;
};

struct GroupIdHash {
  size_t operator()(const GroupId& id) const {
    if (id.text.empty()) return std::hash<uint64_t>()(id.number);
    return std::hash<std::string_view>()(id.text) ^ id.number;
  }
};

using TextAddress = std::pair<const char*, size_t>;
struct TextAddressHash {
  size_t operator()(const TextAddress& a) const {
    return std::hash<const void*>()(a.first) * 31 + a.second;
  }
};

GroupId group_id(GroupBy group_by, std::string_view metadata_key, uint32_t tile,
                 const CycleSample& sample) {
  const kiv_package::ProfileStep& step = sample.step;
  switch (group_by) {
    case GroupBy::Kind:
      return {static_cast<uint64_t>(step.kind), {}};
    case GroupBy::Kernel:
      return {0, step.kernel.empty() ? kNoKernel : step.kernel};
    case GroupBy::Operation:
      return {0, step.operation};
    case GroupBy::Phase:
      return {phase_key(step.phase, step.epoch), {}};
    case GroupBy::Tile:
      return {tile, {}};
    case GroupBy::Metadata:
      return {0, metadata_value(sample, metadata_key)};
  }
  return {};
}

struct Accumulator {
  std::string name;
  Dimensions dimensions;
  size_t sample_count = 0;
  // Tiles in arrival order, a tile repeated only when other tiles came between; made distinct
  // when summarised. Samples arrive tile by tile, so this stays short.
  std::vector<uint32_t> tiles;
  // The group's samples per phase_key(phase, epoch), in `arena`; their durations feed the
  // percentiles. A list may stay empty when a filter on offsets drops all of its samples.
  // `recent` caches the lists of the last few keys (map nodes do not move).
  RunArena* arena = nullptr;
  size_t index = 0;  // in the query's groups
  std::map<uint64_t, RunList> phases;
  struct Recent {
    uint64_t key = UINT64_MAX;
    RunList* runs = nullptr;
  };
  std::array<Recent, 8> recent{};
  uint64_t work_cycles = 0;
  uint64_t first_offset = UINT64_MAX;
  uint64_t last_offset = 0;

  RunList& runs(uint64_t key) {
    Recent& cached = recent[(key ^ key >> 29) & (recent.size() - 1)];
    if (cached.runs == nullptr || cached.key != key) {  // any key is possible, UINT64_MAX too
      cached.runs = &phases.try_emplace(key, *arena).first->second;
      cached.key = key;
    }
    return *cached.runs;
  }

  void add(uint32_t tile, RunList& runs, uint32_t offset, uint32_t sample_duration) {
    ++sample_count;
    if (tiles.empty() || tiles.back() != tile) tiles.push_back(tile);
    runs.push_back({offset, sample_duration});
    work_cycles += sample_duration;
    first_offset = std::min<uint64_t>(first_offset, offset);
    last_offset = std::max(last_offset, uint64_t{offset} + sample_duration);
  }
};

// Sorts runs by start: a least-significant-digit radix sort on the start relative to the
// smallest, 11 bits a pass (two passes for the usual span of a phase), through `scratch`.
void sort_runs(std::span<Run> runs, HugeVector<Run>& scratch) {
  if (runs.size() < 256) {
    std::sort(runs.begin(), runs.end(), [](Run a, Run b) { return a.start < b.start; });
    return;
  }
  uint32_t low = UINT32_MAX, high = 0;
  for (const Run& run : runs) {
    low = std::min(low, run.start);
    high = std::max(high, run.start);
  }
  constexpr int kDigitBits = 11;
  constexpr uint32_t kDigits = 1u << kDigitBits;
  const int passes = (std::bit_width(high - low) + kDigitBits - 1) / kDigitBits;
  if (passes == 0) return;
  scratch.resize(runs.size());
  Run* from = runs.data();
  Run* to = scratch.data();
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * kDigitBits;
    std::array<uint32_t, kDigits + 1> first{};
    for (size_t i = 0; i < runs.size(); ++i)
      ++first[((from[i].start - low) >> shift) % kDigits + 1];
    for (uint32_t d = 0; d < kDigits; ++d) first[d + 1] += first[d];
    for (size_t i = 0; i < runs.size(); ++i)
      to[first[((from[i].start - low) >> shift) % kDigits]++] = from[i];
    std::swap(from, to);
  }
  if (from != runs.data()) std::copy(from, from + runs.size(), runs.data());
}

// Length of the union of the runs, sorting them in place. Runs with equal starts may be merged
// in any order, so sorting by start alone gives the same result as by start and end.
uint64_t union_length_in_place(std::span<Run> runs, HugeVector<Run>& scratch) {
  if (runs.empty()) return 0;
  sort_runs(runs, scratch);
  uint64_t total = 0;
  uint64_t start = runs[0].start;
  uint64_t end = start + runs[0].duration;
  for (const Run& run : runs.subspan(1)) {
    const uint64_t run_end = uint64_t{run.start} + run.duration;
    if (run.start <= end) {
      end = std::max(end, run_end);
    } else {
      total += end - start;
      start = run.start;
      end = run_end;
    }
  }
  return total + (end - start);
}

size_t percentile_index(size_t n, size_t percentage) {
  return (n - 1) * percentage / 100;
}

// Scratch space shared by all groups.
struct Scratch {
  HugeVector<uint32_t> durations;
  HugeVector<Run> runs;
  std::vector<uint32_t> counts;
};

struct Percentiles {
  uint32_t p50 = 0;
  uint32_t p95 = 0;
  uint32_t maximum = 0;
};

// The group's median, 95th percentile and maximum duration. Durations are usually short next to
// their number: then they are counted, one pass and no moves; otherwise selected, where the 95th
// percentile splits the array, the median lies below it and the maximum above it.
Percentiles percentiles(const Accumulator& group, Scratch& scratch) {
  Percentiles result;
  size_t n = 0;
  for (const auto& [key, runs] : group.phases) {
    n += runs.size();
    for (const Run& run : runs.runs()) result.maximum = std::max(result.maximum, run.duration);
  }
  if (n == 0) return result;
  const size_t r50 = percentile_index(n, 50);
  const size_t r95 = percentile_index(n, 95);
  if (result.maximum < (1u << 16) && result.maximum / 4 <= n) {
    std::vector<uint32_t>& counts = scratch.counts;
    counts.assign(size_t{result.maximum} + 1, 0);
    for (const auto& [key, runs] : group.phases)
      for (const Run& run : runs.runs()) ++counts[run.duration];
    // The value of rank r is the first whose cumulative count exceeds r.
    size_t below = 0;
    uint32_t value = 0;
    for (; below + counts[value] <= r50; ++value) below += counts[value];
    result.p50 = value;
    for (; below + counts[value] <= r95; ++value) below += counts[value];
    result.p95 = value;
    return result;
  }
  HugeVector<uint32_t>& durations = scratch.durations;
  durations.clear();
  for (const auto& [key, runs] : group.phases)
    for (const Run& run : runs.runs()) durations.push_back(run.duration);
  const auto p95 = durations.begin() + static_cast<ptrdiff_t>(r95);
  const auto p50 = durations.begin() + static_cast<ptrdiff_t>(r50);
  std::nth_element(durations.begin(), p95, durations.end());
  result.p95 = *p95;
  std::nth_element(durations.begin(), p50, p95);
  result.p50 = *p50;
  return result;
}

GroupSummary summarise(Accumulator& group, uint64_t clock_hz, Scratch& scratch) {
  GroupSummary summary;
  summary.name = std::move(group.name);
  summary.dimensions = std::move(group.dimensions);
  summary.sample_count = group.sample_count;

  const Percentiles p = percentiles(group, scratch);
  summary.p50_cycles = p.p50;
  summary.p95_cycles = p.p95;
  summary.maximum_cycles = p.maximum;

  std::sort(group.tiles.begin(), group.tiles.end());
  summary.tile_count = static_cast<size_t>(std::unique(group.tiles.begin(), group.tiles.end()) -
                                           group.tiles.begin());
  for (auto& [key, runs] : group.phases) {
    if (runs.empty()) continue;
    ++summary.phase_count;
    summary.phase_cycles += union_length_in_place(runs.runs(), scratch.runs);
  }
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
  summary.work_cycles = group.work_cycles;
  summary.average_active_tiles =
      summary.phase_cycles == 0
          ? 0.0
          : static_cast<double>(summary.work_cycles) / static_cast<double>(summary.phase_cycles);
  summary.mean_cycles = group.sample_count == 0 ? 0.0
                                                : static_cast<double>(summary.work_cycles) /
                                                      static_cast<double>(group.sample_count);
  summary.first_offset = group.first_offset;
  summary.last_offset = group.last_offset;
  return summary;
}

// Candidate order for the listing: duration descending, tile ascending, offset ascending, then
// walk order.
struct ListedCandidate {
  uint32_t tile = 0;
  uint32_t duration = 0;
  uint64_t offset = 0;
  const kiv_package::StoredSample* sample = nullptr;
  const kiv_package::StepShape* shapes = nullptr;
  size_t walk = 0;
};

bool listed_before(const ListedCandidate& a, const ListedCandidate& b) {
  if (a.duration != b.duration) return a.duration > b.duration;
  if (a.tile != b.tile) return a.tile < b.tile;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.walk < b.walk;
}

// Whether the sample at `offset` lasting `sample_duration` covers cycle offset `at`. Both are
// below 2^32, so the end cannot overflow.
bool covers(uint64_t at, uint64_t offset, uint32_t sample_duration) {
  return offset <= at && at < offset + sample_duration;
}

// What a query decides once per step shape (operation, kind, kernel, metadata, phase): whether
// the shape passes the filters and, for groupings by the shape, the group and the list of runs
// its samples go to. Kept per shape index, so the walk looks at no text and no shape.
struct Route {
  bool matches = false;
  uint32_t group = 0;  // index into the groups
  uint32_t list = 0;   // index into the groups' run lists
};

// The walks are split in two shares of tiles, one per processor: the first share is walked on
// the calling thread, the second on another when there are enough samples to pay for it.
constexpr size_t kShares = 2;
constexpr size_t kSamplesForThread = size_t{1} << 16;

// The routes of the shapes of one shapes array (a report read from a file has one for all
// tiles), and how many samples of each share's selected tiles refer to each shape.
struct ShapeRoutes {
  std::array<std::vector<uint32_t>, kShares> counts;
  std::vector<Route> routes;
};

// Runs share(0) on this thread and share(1) beside it on another when `beside`, else both in
// turn here (also when no thread can be started).
template <class Share>
void run_shares(bool beside, const Share& share) {
  std::thread other;
  std::exception_ptr other_failed;
  if (beside) {
    try {
      other = std::thread([&] {
        try {
          share(1);
        } catch (...) {
          other_failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  try {
    share(0);
  } catch (...) {
    if (other.joinable()) other.join();
    throw;
  }
  if (!other.joinable()) {
    share(1);
    return;
  }
  other.join();
  if (other_failed) std::rethrow_exception(other_failed);
}

// One share's part of a group's totals.
struct GroupTotals {
  size_t sample_count = 0;
  std::vector<uint32_t> tiles;  // as Accumulator::tiles
  uint64_t work_cycles = 0;
  uint64_t first_offset = UINT64_MAX;
  uint64_t last_offset = 0;
};

// What one share of the second walk makes: its groups' totals, its runs (written where its
// cursors point, in room set apart for it in each run list) and its listing candidates.
struct ShareWalk {
  std::vector<GroupTotals> groups;
  std::vector<Run*> cursors;  // per run list
  HugeVector<ListedCandidate> candidates;
  size_t matched_sample_count = 0;
};

}  // namespace

std::string_view kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Exchange:
      return "exchange";
    case StepKind::Compute:
      return "compute";
    case StepKind::Synchronization:
      return "synchronization";
    case StepKind::Idle:
      return "idle";
  }
  return "exchange";
}

StepKind kind_of(const CycleSample& sample) {
  return static_cast<StepKind>(sample.step.kind);
}

std::string_view kind_name(const CycleSample& sample) {
  return kind_name(kind_of(sample));
}

uint32_t duration(const CycleSample& sample) {
  return sample.end_cycle - sample.start_cycle;
}

bool matches_query(const Query& query, uint32_t tile, const CycleSample& sample, uint64_t offset,
                   uint32_t sample_duration) {
  const kiv_package::ProfileStep& step = sample.step;
  if (query.kind && *query.kind != kind_of(sample)) return false;
  if (query.kernel && *query.kernel != step.kernel) return false;
  if (query.operation_contains &&
      step.operation.find(*query.operation_contains) == std::string_view::npos)
    return false;
  if (!query.tiles.empty() && !query.tiles.contains(tile)) return false;
  if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
  if (query.at_offset && !covers(*query.at_offset, offset, sample_duration)) return false;
  for (const MetadataFilter& filter : query.metadata) {
    const bool satisfied = std::any_of(
        step.metadata.begin(), step.metadata.end(), [&](const kiv_package::ProfileMetadata& e) {
          return e.name == filter.name && (!filter.value || e.value == *filter.value);
        });
    if (!satisfied) return false;
  }
  return true;
}

std::pair<std::string, Dimensions> group_key(const Query& query, uint32_t tile,
                                             const CycleSample& sample) {
  const kiv_package::ProfileStep& step = sample.step;
  Dimensions dimensions;
  switch (query.group_by) {
    case GroupBy::Kind:
      return {std::string(kind_name(sample)), std::move(dimensions)};
    case GroupBy::Kernel:
      return {std::string(step.kernel.empty() ? kNoKernel : step.kernel), std::move(dimensions)};
    case GroupBy::Operation:
      return {std::string(step.operation), std::move(dimensions)};
    case GroupBy::Phase:
      dimensions["phase"] = std::to_string(step.phase);
      dimensions["epoch"] = std::to_string(step.epoch);
      return {fmt::format("phase {}/{}", step.phase, step.epoch), std::move(dimensions)};
    case GroupBy::Tile:
      dimensions["physicalTile"] = std::to_string(tile);
      return {fmt::format("tile {}", tile), std::move(dimensions)};
    case GroupBy::Metadata: {
      const std::string key = query.metadata_key.value_or("");
      std::string value(metadata_value(sample, key));
      dimensions["metadataKey"] = key;
      dimensions["metadataValue"] = value;
      return {std::move(value), std::move(dimensions)};
    }
  }
  return {};
}

double cycles_to_ms(uint64_t cycles, uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) {
  std::strong_ordering primary = std::strong_ordering::equal;
  switch (sort_by) {
    case SortBy::PhaseCycles:
      primary = right.phase_cycles <=> left.phase_cycles;
      break;
    case SortBy::WorkCycles:
      primary = right.work_cycles <=> left.work_cycles;
      break;
    case SortBy::MaximumCycles:
      primary = right.maximum_cycles <=> left.maximum_cycles;
      break;
    case SortBy::Samples:
      primary = right.sample_count <=> left.sample_count;
      break;
    case SortBy::Name:
      primary = left.name <=> right.name;
      break;
  }
  if (primary != 0) return primary;
  if (left.first_offset != right.first_offset) return left.first_offset <=> right.first_offset;
  return left.name <=> right.name;
}

SampleRecord sample_record(const Candidate& candidate) {
  const kiv_package::ProfileStep& step = candidate.sample.step;
  SampleRecord record;
  record.physical_tile = candidate.tile;
  record.offset = candidate.offset;
  record.duration = candidate.duration;
  record.phase = step.phase;
  record.epoch = step.epoch;
  record.kind = kind_name(candidate.sample);
  record.operation = step.operation;
  record.kernel = step.kernel;
  for (const kiv_package::ProfileMetadata& entry : step.metadata)
    record.metadata.push_back({std::string(entry.name), std::string(entry.value)});
  return record;
}

QueryReport query(const ProfileReport& report, const Query& query) {
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  result.at_offset = query.at_offset;

  const std::string_view metadata_key =
      query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
  const bool by_shape = query.group_by != GroupBy::Tile;
  const bool by_text = query.group_by == GroupBy::Kernel || query.group_by == GroupBy::Operation ||
                       query.group_by == GroupBy::Metadata;
  // The filters that look at the shape only; the tile and offset ones are checked apart.
  Query shape_query;
  shape_query.kind = query.kind;
  shape_query.kernel = query.kernel;
  shape_query.operation_contains = query.operation_contains;
  shape_query.phases = query.phases;
  shape_query.metadata = query.metadata;

  std::unordered_map<GroupId, Accumulator*, GroupIdHash> index;
  // Texts of a report read from a file are pooled: a new shape's group is found by the address
  // of its name first, and by content only when that address is new.
  std::unordered_map<TextAddress, Accumulator*, TextAddressHash> by_address;
  std::optional<RunArena> arena;   // every group's run lists
  std::deque<Accumulator> groups;  // stable addresses: routes and caches point into them
  std::map<const kiv_package::StepShape*, ShapeRoutes> routes_by_shapes;
  HugeVector<ListedCandidate> candidates;

  // The group of a matching sample, created from it when new.
  const auto group_of = [&](uint32_t physical_tile, const CycleSample& sample) -> Accumulator* {
    const GroupId id = group_id(query.group_by, metadata_key, physical_tile, sample);
    if (by_text) {
      const auto known = by_address.find({id.text.data(), id.text.size()});
      if (known != by_address.end()) return known->second;
    }
    auto [slot, created] = index.try_emplace(id, nullptr);
    if (created) {
      auto [name, dimensions] = group_key(query, physical_tile, sample);
      Accumulator& group = groups.emplace_back();
      group.arena = &*arena;
      group.index = groups.size() - 1;
      group.name = std::move(name);
      group.dimensions = std::move(dimensions);
      slot->second = &group;
    }
    if (by_text) by_address[{id.text.data(), id.text.size()}] = slot->second;
    return slot->second;
  };
  const auto selected = [&](const kiv_package::TileProfile& tile) {
    return query.tiles.empty() || query.tiles.contains(tile.physical_tile);
  };

  // The shares: tiles [first[s], first[s + 1]), about half the selected samples each.
  std::array<size_t, kShares + 1> first{};
  size_t selected_samples = 0;
  for (const kiv_package::TileProfile& tile : report.tiles) {
    if (tile.samples.empty() || !selected(tile)) continue;
    selected_samples += tile.samples.size();
    routes_by_shapes.try_emplace(tile.samples.shapes());
  }
  first[1] = first[2] = report.tiles.size();
  for (size_t i = 0, before = 0; i < report.tiles.size(); ++i) {
    if (before * 2 >= selected_samples) {
      first[1] = i;
      break;
    }
    if (selected(report.tiles[i])) before += report.tiles[i].samples.size();
  }
  const bool beside = selected_samples >= kSamplesForThread;

  // First walk: the tiles' spans (over every sample), and how many samples of each share's
  // selected tiles have each shape.
  std::array<uint64_t, kShares> spans{};
  run_shares(beside, [&](size_t share) {
    for (size_t t = first[share]; t < first[share + 1]; ++t) {
      const kiv_package::TileProfile& tile = report.tiles[t];
      const std::span<const kiv_package::StoredSample> stored = tile.samples.stored();
      if (stored.empty()) continue;
      const uint32_t base = stored.front().start_cycle;
      uint64_t span = 0;
      for (const kiv_package::StoredSample& s : stored)
        span = std::max(span, uint64_t{static_cast<uint32_t>(s.start_cycle - base)} +
                                  static_cast<uint32_t>(s.end_cycle - s.start_cycle));
      spans[share] = std::max(spans[share], span);
      if (!selected(tile)) continue;
      std::vector<uint32_t>& counts = routes_by_shapes.at(tile.samples.shapes()).counts[share];
      for (const kiv_package::StoredSample& s : stored) {
        if (s.shape >= counts.size()) counts.resize(size_t{s.shape} + 1);
        ++counts[s.shape];
      }
    }
  });
  for (const kiv_package::TileProfile& tile : report.tiles)
    result.sample_count += tile.samples.size();
  result.profile_span_cycles = *std::max_element(spans.begin(), spans.end());
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);

  // Each shape met is decided once, and the arena gets room for every sample that may match.
  size_t may_match = 0;
  for (auto& [shapes, shape_routes] : routes_by_shapes) {
    const std::array<std::vector<uint32_t>, kShares>& counts = shape_routes.counts;
    shape_routes.routes.resize(std::max(counts[0].size(), counts[1].size()));
    for (uint32_t i = 0; i < shape_routes.routes.size(); ++i) {
      const size_t count =
          (i < counts[0].size() ? counts[0][i] : 0) + (i < counts[1].size() ? counts[1][i] : 0);
      if (count == 0) continue;
      const CycleSample sample = kiv_package::SampleList::expand({0, 0, 0, i}, shapes);
      shape_routes.routes[i].matches = matches_query(shape_query, 0, sample, 0, 0);
      if (shape_routes.routes[i].matches) may_match += count;
    }
  }
  arena.emplace(may_match);

  if (by_shape) {
    // Each matching shape's group and run list are made now. Every run list gets room for all
    // the samples that may join it, the first share's room before the second's.
    std::vector<RunList*> lists;
    std::unordered_map<RunList*, uint32_t> list_index;
    std::array<std::vector<size_t>, kShares> room;
    for (auto& [shapes, shape_routes] : routes_by_shapes) {
      for (uint32_t i = 0; i < shape_routes.routes.size(); ++i) {
        Route& route = shape_routes.routes[i];
        if (!route.matches) continue;
        const CycleSample sample = kiv_package::SampleList::expand({0, 0, 0, i}, shapes);
        Accumulator& group = *group_of(0, sample);
        RunList& runs = group.runs(phase_key(sample.step.phase, sample.step.epoch));
        const auto [known, added] = list_index.try_emplace(&runs, lists.size());
        if (added) {
          lists.push_back(&runs);
          for (std::vector<size_t>& share_room : room) share_room.push_back(0);
        }
        route.group = static_cast<uint32_t>(group.index);
        route.list = known->second;
        for (size_t share = 0; share < kShares; ++share)
          if (i < shape_routes.counts[share].size())
            room[share][route.list] += shape_routes.counts[share][i];
      }
    }
    std::vector<Run*> begins(lists.size());
    std::array<ShareWalk, kShares> walks;
    for (size_t l = 0; l < lists.size(); ++l) {
      lists[l]->reserve_more(room[0][l] + room[1][l]);
      begins[l] = lists[l]->room();
    }
    for (size_t share = 0; share < kShares; ++share) {
      walks[share].cursors = begins;
      if (share == 1)
        for (size_t l = 0; l < lists.size(); ++l) walks[share].cursors[l] += room[0][l];
    }

    // Second walk: every matching sample joins its group.
    run_shares(beside, [&](size_t share) {
      // What the walk writes is this thread's own until the end: nothing it updates per sample
      // shares a cache line with the other share's.
      std::vector<Run*> cursors = walks[share].cursors;
      std::vector<GroupTotals> group_totals(groups.size());
      HugeVector<ListedCandidate> share_candidates;
      size_t matched = 0;
      const kiv_package::StepShape* shapes = nullptr;
      std::span<const Route> routes;
      for (size_t t = first[share]; t < first[share + 1]; ++t) {
        const kiv_package::TileProfile& tile = report.tiles[t];
        const std::span<const kiv_package::StoredSample> stored = tile.samples.stored();
        if (stored.empty() || !selected(tile)) continue;
        if (shapes != tile.samples.shapes()) {
          shapes = tile.samples.shapes();
          routes = routes_by_shapes.at(shapes).routes;
        }
        const uint32_t base = stored.front().start_cycle;
        const uint32_t physical_tile = tile.physical_tile;
        for (const kiv_package::StoredSample& s : stored) {
          const Route route = routes[s.shape];
          if (!route.matches) continue;
          const uint32_t offset = s.start_cycle - base;
          const uint32_t sample_duration = s.end_cycle - s.start_cycle;
          if (query.at_offset && !covers(*query.at_offset, offset, sample_duration)) continue;
          ++matched;
          GroupTotals& totals = group_totals[route.group];
          ++totals.sample_count;
          if (totals.tiles.empty() || totals.tiles.back() != physical_tile)
            totals.tiles.push_back(physical_tile);
          totals.work_cycles += sample_duration;
          totals.first_offset = std::min<uint64_t>(totals.first_offset, offset);
          totals.last_offset = std::max(totals.last_offset, uint64_t{offset} + sample_duration);
          *cursors[route.list]++ = {offset, sample_duration};
          if (query.sample_limit != 0)
            share_candidates.push_back({physical_tile, sample_duration, offset, &s, shapes, 0});
        }
      }
      walks[share] = {std::move(group_totals), std::move(cursors), std::move(share_candidates),
                      matched};
    });

    // The shares' runs joined in each list (a filter on offsets may leave a gap between them),
    // their totals added up, and their candidates in walk order.
    for (size_t l = 0; l < lists.size(); ++l) {
      const size_t written0 = static_cast<size_t>(walks[0].cursors[l] - begins[l]);
      Run* const second = begins[l] + room[0][l];
      const size_t written1 = static_cast<size_t>(walks[1].cursors[l] - second);
      if (written0 < room[0][l]) std::copy(second, second + written1, begins[l] + written0);
      lists[l]->filled(written0 + written1);
    }
    for (const ShareWalk& walk : walks) {
      result.matched_sample_count += walk.matched_sample_count;
      for (size_t g = 0; g < groups.size(); ++g) {
        const GroupTotals& totals = walk.groups[g];
        Accumulator& group = groups[g];
        group.sample_count += totals.sample_count;
        group.tiles.insert(group.tiles.end(), totals.tiles.begin(), totals.tiles.end());
        group.work_cycles += totals.work_cycles;
        group.first_offset = std::min(group.first_offset, totals.first_offset);
        group.last_offset = std::max(group.last_offset, totals.last_offset);
      }
      for (const ListedCandidate& c : walk.candidates) {
        candidates.push_back(c);
        candidates.back().walk = candidates.size() - 1;
      }
    }
  } else {
    // Second walk, grouping by tile: every matching sample joins its tile's group.
    const ShapeRoutes* shape_routes = nullptr;
    const kiv_package::StepShape* shapes = nullptr;
    std::vector<uint32_t> tile_counts;  // the tile's samples per shape
    std::vector<uint32_t> tile_shapes;  // and the shapes counted
    std::unordered_map<RunList*, size_t> room;
    for (const kiv_package::TileProfile& tile : report.tiles) {
      const std::span<const kiv_package::StoredSample> stored = tile.samples.stored();
      if (stored.empty() || !selected(tile)) continue;
      if (shapes != tile.samples.shapes()) {
        shapes = tile.samples.shapes();
        shape_routes = &routes_by_shapes.at(shapes);
      }
      const std::span<const Route> routes = shape_routes->routes;
      const uint32_t base = stored.front().start_cycle;
      const uint32_t physical_tile = tile.physical_tile;
      // The tile's group, and room in its run lists for the tile's matching samples.
      tile_counts.resize(routes.size());
      for (const kiv_package::StoredSample& s : stored)
        if (routes[s.shape].matches && tile_counts[s.shape]++ == 0) tile_shapes.push_back(s.shape);
      if (tile_shapes.empty()) continue;
      Accumulator* tile_group = group_of(
          physical_tile, kiv_package::SampleList::expand({0, 0, 0, tile_shapes[0]}, shapes));
      room.clear();
      for (const uint32_t shape : tile_shapes) {
        room[&tile_group->runs(phase_key(shapes[shape].phase, shapes[shape].epoch))] +=
            tile_counts[shape];
        tile_counts[shape] = 0;
      }
      tile_shapes.clear();
      for (const auto& [runs, size] : room) runs->reserve_more(size);

      for (const kiv_package::StoredSample& s : stored) {
        if (!routes[s.shape].matches) continue;
        const uint32_t offset = s.start_cycle - base;
        const uint32_t sample_duration = s.end_cycle - s.start_cycle;
        if (query.at_offset && !covers(*query.at_offset, offset, sample_duration)) continue;
        ++result.matched_sample_count;
        const kiv_package::StepShape& shape = shapes[s.shape];
        tile_group->add(physical_tile, tile_group->runs(phase_key(shape.phase, shape.epoch)),
                        offset, sample_duration);
        if (query.sample_limit != 0)
          candidates.push_back(
              {physical_tile, sample_duration, offset, &s, shapes, candidates.size()});
      }
    }
  }

  // A filter on offsets may have left groups made for their shapes or tiles without samples.
  // The others are summarised on both processors, the largest first.
  std::erase_if(groups, [](const Accumulator& group) { return group.sample_count == 0; });
  std::vector<size_t> order(groups.size());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return groups[a].sample_count > groups[b].sample_count;
  });
  result.groups.resize(groups.size());
  std::atomic<size_t> next_group{0};
  run_shares(result.matched_sample_count >= kSamplesForThread, [&](size_t) {
    Scratch scratch;
    for (size_t i; (i = next_group.fetch_add(1, std::memory_order_relaxed)) < order.size();)
      result.groups[order[i]] = summarise(groups[order[i]], report.clock_hz, scratch);
  });
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& a, const GroupSummary& b) {
                     return compare_groups(query.sort_by, a, b) < 0;
                   });
  if (query.limit && *query.limit < result.groups.size()) result.groups.resize(*query.limit);

  const size_t listed = std::min(query.sample_limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(listed),
                    candidates.end(), listed_before);
  result.samples.reserve(listed);
  for (size_t i = 0; i < listed; ++i) {
    const ListedCandidate& c = candidates[i];
    result.samples.push_back(sample_record(
        {c.tile, c.offset, c.duration, kiv_package::SampleList::expand(*c.sample, c.shapes)}));
  }
  return result;
}

}  // namespace kiv_profile
