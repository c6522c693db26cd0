/*
 * Implements the per-sample rules a query applies. These rules read a step's metadata and kind and
 * measure a sample's duration. They decide whether a step passes a StepFilter, map a sample to its
 * group key and display name, and convert cycles to milliseconds. They also order group summaries
 * and turn a listing candidate into a SampleRecord. matches looks only at the step, so a caller
 * can decide it once per step shape. group_of builds the name only when a GroupName is passed, so
 * keying each sample stays cheap.
 */
#include "profile/query_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "profile/group_summary.h"

namespace kiv_profile {

// The first entry with the name wins, so later duplicates are ignored; an absent key gives
// nullopt, which differs from an empty value.
std::optional<std::string_view> metadata_value(const CycleSample& sample, std::string_view key) {
  for (const ProfileMetadata& entry : sample.step.metadata)
    if (entry.name == key) return entry.value;
  return std::nullopt;
}

StepKind kind_of(const CycleSample& sample) {
  return static_cast<StepKind>(sample.step.kind);
}

std::string_view kind_name(const CycleSample& sample) {
  return kind_name(kind_of(sample));
}

// Delegates to sample_duration with both readings, whose difference the header defines modulo
// 2^32.
uint32_t duration(const CycleSample& sample) {
  return sample_duration(sample.start_cycle, sample.end_cycle);
}

// Each filter given rejects on its first mismatch; absent optionals, an empty phase set and an
// empty metadata list pass every step, and an empty operation_contains matches any operation
// because find of "" returns 0.
bool matches(const StepFilter& filter, const ProfileStep& step) {
  if (filter.kind && *filter.kind != step.kind) return false;
  if (filter.kernel && *filter.kernel != step.kernel) return false;
  if (filter.operation_contains &&
      step.operation.find(*filter.operation_contains) == std::string_view::npos)
    return false;
  if (!filter.phases.empty() && !filter.phases.contains(step.phase)) return false;
  // Each metadata filter needs some matching entry, but two filters may be satisfied by the same
  // entry.
  for (const MetadataFilter& wanted : filter.metadata) {
    const bool satisfied =
        std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& e) {
          return e.name == wanted.name && (!wanted.value || e.value == *wanted.value);
        });
    if (!satisfied) return false;
  }
  return true;
}

GroupId group_of(const Query& query, uint32_t tile, const CycleSample& sample, GroupName* name) {
  const ProfileStep& step = sample.step;
  switch (query.group_by) {
    case GroupBy::Kind:
      if (name) name->name = kind_name(sample);
      return {static_cast<uint64_t>(step.kind), {}};
    case GroupBy::Kernel: {
      // A step without a kernel groups and is named under kNoKernel rather than empty text.
      const std::string_view kernel = step.kernel.empty() ? kNoKernel : step.kernel;
      if (name) name->name = kernel;
      return {0, kernel};
    }
    case GroupBy::Operation:
      if (name) name->name = step.operation;
      return {0, step.operation};
    case GroupBy::Phase:
      if (name) {
        name->name = fmt::format("phase {}/{}", step.phase, step.epoch);
        name->dimensions["phase"] = std::to_string(step.phase);
        name->dimensions["epoch"] = std::to_string(step.epoch);
      }
      return {detail::phase_key(step.phase, step.epoch), {}};
    case GroupBy::Tile:
      if (name) {
        name->name = fmt::format("tile {}", tile);
        name->dimensions["physicalTile"] = std::to_string(tile);
      }
      return {tile, {}};
    case GroupBy::Metadata: {
      const std::string_view key =
          query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
      const std::optional<std::string_view> value = metadata_value(sample, key);
      // A step without the entry is "(missing)" and has no metadataValue; a value that is
      // literally "(missing)" is named in quotes so that the two read apart.
      if (name) {
        name->dimensions["metadataKey"] = key;
        if (value) {
          name->name = *value == kMissing ? fmt::format("\"{}\"", kMissing) : std::string(*value);
          name->dimensions["metadataValue"] = *value;
        } else {
          name->name = kMissing;
        }
      }
      // Number 1 keeps steps lacking the entry apart from a step whose value is literally
      // kMissing, which keys as {0, kMissing}.
      if (!value) return {1, kMissing};
      return {0, *value};
    }
  }
  // Reached only for a group_by outside the enum; it returns a default id.
  return {};
}

double cycles_to_ms(uint64_t cycles, uint64_t clock_hz) {
  // A zero clock gives 0 ms instead of dividing by zero; otherwise 1,500,000 cycles at
  // 1,000,000,000 Hz gives 1.5 ms.
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

// Numeric orders compare right against left so larger values come first, while Name is ascending.
// For example, two groups both with 900 phase cycles and first offsets 10 and 40 sort with 10
// first.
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

// The kind name and each metadata entry become owned strings in the record.
SampleRecord sample_record(const Candidate& candidate) {
  const ProfileStep& step = candidate.sample.step;
  SampleRecord record;
  record.physical_tile = candidate.tile;
  record.offset = candidate.offset;
  record.duration = candidate.duration;
  record.phase = step.phase;
  record.epoch = step.epoch;
  record.kind = kind_name(candidate.sample);
  record.operation = step.operation;
  record.kernel = step.kernel;
  for (const ProfileMetadata& entry : step.metadata)
    record.metadata.push_back({std::string(entry.name), std::string(entry.value)});
  return record;
}

}  // namespace kiv_profile
