// The query engine: one pass over every sample of the profile, then one summary per group.
//
// The pass computes each sample's offset and duration, the tiles' spans, and feeds the matching
// samples into their group's accumulator. Groups are found by a compact key that stands for the
// group name one to one (the step's kernel or operation text, the kind, the tile, the phase and
// epoch, the metadata value), so the pass formats no names and allocates nothing per sample
// beyond the growth of each group's arrays; a group's name and dimensions are made once, when
// the group is created.
//
// Summaries: the percentiles need only selection, not a full sort; the busy span of a phase is
// the length of the union of the intervals of all the group's samples in that phase.
#include "profile/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <unordered_map>

#include "profile/huge_allocator.h"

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

// One sample's interval [start, start + duration) in eight bytes: offsets are below 2^32.
struct Run {
  uint32_t start;
  uint32_t duration;
};

struct Accumulator {
  std::string name;
  Dimensions dimensions;
  size_t sample_count = 0;
  // Tiles in arrival order, a tile repeated only when other tiles came between; made distinct
  // when summarised. Samples arrive tile by tile, so this stays short.
  std::vector<uint32_t> tiles;
  // The group's samples per phase_key(phase, epoch); their durations feed the percentiles.
  // `recent` caches the lists of the last few keys, which nearly always include the sample's
  // (map nodes do not move).
  std::map<uint64_t, HugeVector<Run>> phases;
  struct Recent {
    uint64_t key = UINT64_MAX;
    HugeVector<Run>* runs = nullptr;
  };
  std::array<Recent, 8> recent{};
  uint64_t work_cycles = 0;
  uint64_t first_offset = 0;
  uint64_t last_offset = 0;

  void add(uint32_t tile, uint64_t key, uint32_t offset, uint32_t sample_duration) {
    ++sample_count;
    if (tiles.empty() || tiles.back() != tile) tiles.push_back(tile);
    Recent& cached = recent[(key ^ key >> 29) & (recent.size() - 1)];
    if (cached.runs == nullptr || cached.key != key) {  // any key is possible, UINT64_MAX too
      cached.runs = &phases[key];
      cached.key = key;
    }
    cached.runs->push_back({offset, sample_duration});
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
};

GroupSummary summarise(Accumulator& group, uint64_t clock_hz, Scratch& scratch) {
  HugeVector<uint32_t>& durations = scratch.durations;
  GroupSummary summary;
  summary.name = std::move(group.name);
  summary.dimensions = std::move(group.dimensions);
  summary.sample_count = group.sample_count;

  durations.clear();
  for (const auto& [key, runs] : group.phases)
    for (const Run& run : runs) durations.push_back(run.duration);
  if (!durations.empty()) {
    // Selection instead of a sort: the 95th percentile splits the array, the median lies
    // below it and the maximum above it.
    const size_t n = durations.size();
    const auto p95 = durations.begin() + static_cast<ptrdiff_t>(percentile_index(n, 95));
    const auto p50 = durations.begin() + static_cast<ptrdiff_t>(percentile_index(n, 50));
    std::nth_element(durations.begin(), p95, durations.end());
    summary.p95_cycles = *p95;
    summary.maximum_cycles = *std::max_element(p95, durations.end());
    std::nth_element(durations.begin(), p50, p95);
    summary.p50_cycles = *p50;
  }

  std::sort(group.tiles.begin(), group.tiles.end());
  summary.tile_count = static_cast<size_t>(std::unique(group.tiles.begin(), group.tiles.end()) -
                                           group.tiles.begin());
  summary.phase_count = group.phases.size();
  for (auto& [key, runs] : group.phases) {
    summary.phase_cycles += union_length_in_place(runs, scratch.runs);
    HugeVector<Run>().swap(runs);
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

// What a query decides from a sample's shape alone (operation, kind, kernel, metadata): whether
// the shape passes the filters, and, for groupings by the shape, the sample's group once the
// first such sample created it. Kept in a small open-addressing table keyed by the shape's
// address, so the walk looks at no text.
struct ShapeVerdict {
  const kiv_package::StepShape* shape = nullptr;
  bool matches = false;
  uint32_t group = UINT32_MAX;
};

class ShapeVerdicts {
 public:
  // The verdict slot of `shape`; `fresh` is set when it was not known yet.
  ShapeVerdict& find(const kiv_package::StepShape* shape, bool& fresh) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t i = slot_of(shape, slots_.size());
    while (slots_[i].shape != nullptr) {
      if (slots_[i].shape == shape) {
        fresh = false;
        return slots_[i];
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    ++used_;
    fresh = true;
    slots_[i].shape = shape;
    return slots_[i];
  }

 private:
  static size_t slot_of(const kiv_package::StepShape* shape, size_t size) {
    const auto address = reinterpret_cast<uintptr_t>(shape);
    return ((address >> 3) * 0x9e3779b97f4a7c15ull >> 20) & (size - 1);
  }
  void grow() {
    std::vector<ShapeVerdict> grown(slots_.size() * 2);
    for (const ShapeVerdict& v : slots_) {
      if (v.shape == nullptr) continue;
      size_t i = slot_of(v.shape, grown.size());
      while (grown[i].shape != nullptr) i = (i + 1) & (grown.size() - 1);
      grown[i] = v;
    }
    slots_.swap(grown);
  }

  std::vector<ShapeVerdict> slots_ = std::vector<ShapeVerdict>(1024);
  size_t used_ = 0;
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
  if (query.at_offset) {
    // offset < 2^32 and sample_duration < 2^32, so the end cannot overflow.
    const uint64_t end = offset + sample_duration;
    if (*query.at_offset < offset || *query.at_offset >= end) return false;
  }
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

  std::unordered_map<GroupId, size_t, GroupIdHash> index;
  // Texts of a report read from a file are pooled: a new shape's group is found by the address
  // of its name first, and by content only when that address is new.
  std::unordered_map<TextAddress, size_t, TextAddressHash> by_address;
  std::deque<Accumulator> groups;  // stable addresses: each caches a pointer into itself
  ShapeVerdicts verdicts;
  HugeVector<ListedCandidate> candidates;

  // The group of a matching sample, created from it when new.
  const auto group_of = [&](uint32_t physical_tile, const CycleSample& sample,
                            uint32_t offset) -> size_t {
    const GroupId id = group_id(query.group_by, metadata_key, physical_tile, sample);
    if (by_text) {
      const auto known = by_address.find({id.text.data(), id.text.size()});
      if (known != by_address.end()) return known->second;
    }
    auto [slot, created] = index.try_emplace(id, groups.size());
    if (created) {
      auto [name, dimensions] = group_key(query, physical_tile, sample);
      Accumulator& group = groups.emplace_back();
      group.name = std::move(name);
      group.dimensions = std::move(dimensions);
      group.first_offset = offset;
    }
    if (by_text) by_address[{id.text.data(), id.text.size()}] = slot->second;
    return slot->second;
  };

  for (const kiv_package::TileProfile& tile : report.tiles) {
    const std::span<const kiv_package::StoredSample> stored = tile.samples.stored();
    result.sample_count += stored.size();
    if (stored.empty()) continue;
    const uint32_t base = stored.front().start_cycle;
    const uint32_t physical_tile = tile.physical_tile;
    // The tile filter is decided once per tile; the span still counts every sample.
    const bool tile_selected = query.tiles.empty() || query.tiles.contains(physical_tile);
    size_t tile_group = SIZE_MAX;
    uint64_t span = 0;
    for (const kiv_package::StoredSample& s : stored) {
      const uint32_t offset = s.start_cycle - base;
      const uint32_t sample_duration = s.end_cycle - s.start_cycle;
      span = std::max(span, uint64_t{offset} + sample_duration);
      if (!tile_selected) continue;
      const kiv_package::StepShape* shape = &tile.samples.shape(s);
      bool fresh = false;
      ShapeVerdict& verdict = verdicts.find(shape, fresh);
      if (fresh) {
        verdict.matches =
            matches_query(shape_query, physical_tile, tile.samples.expand(s, shape - s.shape),
                          offset, sample_duration);
      }
      if (!verdict.matches) continue;

      if (query.at_offset) {
        // offset < 2^32 and sample_duration < 2^32, so the end cannot overflow.
        const uint64_t end = uint64_t{offset} + sample_duration;
        if (*query.at_offset < offset || *query.at_offset >= end) continue;
      }
      ++result.matched_sample_count;
      const uint64_t key = phase_key(shape->phase, shape->epoch);
      size_t group;
      if (by_shape) {
        if (verdict.group == UINT32_MAX)
          verdict.group = static_cast<uint32_t>(
              group_of(physical_tile, tile.samples.expand(s, shape - s.shape), offset));
        group = verdict.group;
      } else {
        if (tile_group == SIZE_MAX)
          tile_group = group_of(physical_tile, tile.samples.expand(s, shape - s.shape), offset);
        group = tile_group;
      }
      groups[group].add(physical_tile, key, offset, sample_duration);
      if (query.sample_limit != 0)
        candidates.push_back(
            {physical_tile, sample_duration, offset, &s, shape - s.shape, candidates.size()});
    }
    result.profile_span_cycles = std::max(result.profile_span_cycles, span);
  }
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);

  result.groups.reserve(groups.size());
  Scratch scratch;
  for (Accumulator& group : groups)
    result.groups.push_back(summarise(group, report.clock_hz, scratch));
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
