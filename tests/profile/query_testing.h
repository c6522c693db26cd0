// Plain forms of the query's summary arithmetic for the tests: the engine computes the same
// values in place (radix-sorted runs, selection instead of a sort), these follow the
// definitions step by step over copies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kiv_profile_testing {

using Interval = std::pair<uint64_t, uint64_t>;  // [start, end)

// Length of the union of half-open intervals; touching intervals join.
inline uint64_t union_length(std::span<const Interval> intervals) {
  std::vector<Interval> sorted(intervals.begin(), intervals.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) return 0;
  uint64_t total = 0;
  uint64_t start = sorted[0].first;
  uint64_t end = sorted[0].second;
  for (const auto& [s, e] : std::span<const Interval>(sorted).subspan(1)) {
    if (s <= end) {
      end = std::max(end, e);
    } else {
      total += end - start;
      start = s;
      end = e;
    }
  }
  return total + (end - start);
}

// The element at floor((n - 1) * percentage / 100) of an ascending list; 0 for an empty one.
inline uint32_t percentile(std::span<const uint32_t> sorted, size_t percentage) {
  if (sorted.empty()) return 0;
  return sorted[(sorted.size() - 1) * percentage / 100];
}

}  // namespace kiv_profile_testing
