// Runs written as steps, for the comparison tests of the engine and of the command: on each tile,
// operations run back to back from cycle 0, and a run's figures are those of the query grouped
// by operation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "profile/run_comparison.h"
#include "tools/profile_writer.h"

namespace kiv_testkit {

// tile -> (operation, duration) in order.
using Steps = std::map<uint32_t, std::vector<std::pair<std::string, uint32_t>>>;

// The same steps on tiles 0 to `tiles` - 1.
inline Steps on_tiles(uint32_t tiles, const std::vector<std::pair<std::string, uint32_t>>& list) {
  Steps steps;
  for (uint32_t tile = 0; tile < tiles; ++tile) steps[tile] = list;
  return steps;
}

// `steps` with every `operation` on `tile` lasting `by` cycles longer; the steps after it start
// that much later.
inline Steps slower(Steps steps, uint32_t tile, const std::string& operation, uint32_t by) {
  for (auto& [name, duration] : steps[tile])
    if (name == operation) duration += by;
  return steps;
}

inline kiv_fixtures::ProfileDraft draft_of(const Steps& steps, uint64_t clock_hz = 1'000'000'000) {
  kiv_fixtures::ProfileDraft draft;
  draft.clock_hz = clock_hz;
  for (const auto& [tile, list] : steps) {
    kiv_fixtures::TileDraft t{tile, {}};
    uint32_t at = 0;
    for (const auto& [operation, duration] : list) {
      kiv_fixtures::SampleDraft s;
      s.start_cycle = at;
      s.end_cycle = at + duration;
      s.operation = operation;
      s.kernel = "k";
      t.samples.push_back(s);
      at += duration;
    }
    draft.tiles.push_back(std::move(t));
  }
  return draft;
}

inline kiv_profile::RunFigures figures(const Steps& steps, uint64_t clock_hz = 1'000'000'000) {
  kiv_profile::Query query;
  query.group_by = kiv_profile::GroupBy::Operation;
  return kiv_profile::run_figures("run", kiv_fixtures::make_report(draft_of(steps, clock_hz)),
                                  query);
}

}  // namespace kiv_testkit
