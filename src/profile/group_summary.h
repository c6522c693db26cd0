// A query group's accumulator, filled by the engine's walks, and its summary: the percentiles
// of its samples' durations and the busy span of each phase, the length of the union of the
// intervals of the group's samples in that phase.
#pragma once

#include <array>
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

// A group being gathered: the walks add up its counts, tiles and offsets and fill its run lists.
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
};

// Scratch space shared by the groups summarised on one thread.
struct Scratch {
  HugeVector<uint32_t> durations;
  HugeVector<Run> runs;
  std::vector<uint32_t> counts;
};

// The group's summary; its name, dimensions and runs are used up.
GroupSummary summarise(Accumulator& group, uint64_t clock_hz, Scratch& scratch);

}  // namespace kiv_profile::detail
