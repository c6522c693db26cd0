#include "profile/query_rules.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv_profile {

std::string_view metadata_value(const CycleSample& sample, std::string_view key) {
  for (const ProfileMetadata& entry : sample.step.metadata)
    if (entry.name == key) return entry.value;
  return kMissing;
}

StepKind kind_of(const CycleSample& sample) {
  return static_cast<StepKind>(sample.step.kind);
}

std::string_view kind_name(const CycleSample& sample) {
  return kind_name(kind_of(sample));
}

uint32_t duration(const CycleSample& sample) {
  return sample_duration(sample.start_cycle, sample.end_cycle);
}

bool matches_query(const Query& query, uint32_t tile, const CycleSample& sample, uint64_t offset,
                   uint32_t sample_duration) {
  const ProfileStep& step = sample.step;
  if (query.kind && *query.kind != kind_of(sample)) return false;
  if (query.kernel && *query.kernel != step.kernel) return false;
  if (query.operation_contains &&
      step.operation.find(*query.operation_contains) == std::string_view::npos)
    return false;
  if (!query.tiles.empty() && !query.tiles.contains(tile)) return false;
  if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
  if (query.at_offset && !covers(*query.at_offset, offset, sample_duration)) return false;
  for (const MetadataFilter& filter : query.metadata) {
    const bool satisfied =
        std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& e) {
          return e.name == filter.name && (!filter.value || e.value == *filter.value);
        });
    if (!satisfied) return false;
  }
  return true;
}

std::pair<std::string, Dimensions> group_key(const Query& query, uint32_t tile,
                                             const CycleSample& sample) {
  const ProfileStep& step = sample.step;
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
