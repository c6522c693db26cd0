// A query group's accumulator, filled by the engine's walks, and its summary: the percentiles
// of its samples' durations and the busy span of each phase, the length of the union of the
// intervals of the group's samples in that phase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "profile/huge_allocator.h"
#include "profile/query.h"
#include "profile/run_arena.h"

namespace kiv_profile::detail {

// The key of a phase and epoch.
inline uint64_t phase_key(uint32_t phase, uint32_t epoch) {
  return uint64_t{phase} << 32 | epoch;
}

// What the walks add up for a group: its samples, tiles and offsets.
struct GroupTotals {
  size_t sample_count = 0;
  // Tiles in arrival order, a tile repeated only when other tiles came between, each with the
  // work of its samples since it arrived; made distinct when summarised. Samples arrive tile by
  // tile, so these stay short.
  std::vector<uint32_t> tiles;
  std::vector<uint64_t> tile_work;
  uint64_t work_cycles = 0;
  uint64_t first_offset = UINT64_MAX;
  uint64_t last_offset = 0;

  void add_sample(uint32_t tile, uint32_t offset, uint32_t duration) {
    ++sample_count;
    if (tiles.empty() || tiles.back() != tile) {
      tiles.push_back(tile);
      tile_work.push_back(0);
    }
    tile_work.back() += duration;
    work_cycles += duration;
    first_offset = std::min<uint64_t>(first_offset, offset);
    last_offset = std::max(last_offset, uint64_t{offset} + duration);
  }
  void add(const GroupTotals& other) {
    sample_count += other.sample_count;
    tiles.insert(tiles.end(), other.tiles.begin(), other.tiles.end());
    tile_work.insert(tile_work.end(), other.tile_work.begin(), other.tile_work.end());
    work_cycles += other.work_cycles;
    first_offset = std::min(first_offset, other.first_offset);
    last_offset = std::max(last_offset, other.last_offset);
  }
};

// A group being gathered: its totals, and its samples' runs per phase_key(phase, epoch), whose
// durations also feed the percentiles. A list may stay empty when a filter on offsets drops all
// of its samples.
struct Accumulator {
  std::string name;
  Dimensions dimensions;
  size_t index = 0;  // in the query's groups
  GroupTotals totals;
  std::map<uint64_t, RunList> phases;

  RunList& runs(uint64_t key) { return phases[key]; }
};

// Scratch space shared by the groups summarised on one thread.
struct Scratch {
  HugeVector<uint32_t> durations;
  HugeVector<Run> runs;
  std::vector<uint32_t> counts;
};

// The group's summary; its name, dimensions and runs are used up.
// With `tile_work`, also the group's work per tile.
GroupSummary summarise(Accumulator& group, uint64_t clock_hz, bool tile_work, Scratch& scratch);

}  // namespace kiv_profile::detail
