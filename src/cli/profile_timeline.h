// Where a sample sits on its tile's timeline, as both the profile page and the trace export
// show it: cycles counted from the tile's first sample, differences taken modulo 2^32 like the
// device's 32-bit cycle counter.
#pragma once

#include <cstdint>
#include <string_view>

#include "package/profile.h"

namespace kiv_veded {

// The start cycle of the tile's first sample in list order, 0 for a tile without samples.
inline uint32_t tile_base_cycle(const kiv_package::TileProfile& tile) {
  return tile.samples.empty() ? 0 : tile.samples.front().start_cycle;
}

// Cycles from the tile's base cycle to the sample's start; a sample that starts before the
// first one wraps to a large offset.
inline uint32_t sample_offset(const kiv_package::CycleSample& sample, uint32_t base_cycle) {
  return static_cast<uint32_t>(sample.start_cycle - base_cycle);
}

// End minus start; an end below the start wraps to a large duration.
inline uint32_t sample_duration(const kiv_package::CycleSample& sample) {
  return static_cast<uint32_t>(sample.end_cycle - sample.start_cycle);
}

constexpr std::string_view kind_text(kiv_package::ProfileStepKind kind) {
  switch (kind) {
    case kiv_package::ProfileStepKind::Exchange:
      return "exchange";
    case kiv_package::ProfileStepKind::Compute:
      return "compute";
    case kiv_package::ProfileStepKind::Synchronization:
      return "synchronization";
    case kiv_package::ProfileStepKind::Idle:
      return "idle";
  }
  return "exchange";
}

}  // namespace kiv_veded
