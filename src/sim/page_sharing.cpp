// Sort the slices by (page, offset) and sweep each page once. For a run of slices starting at
// the same offset o, an earlier slice overlaps one of them when it ends past o; within the run
// two slices overlap when both hold at least one byte.
#include "sim/page_sharing.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kiv_sim {

namespace {

struct Range {
  uint32_t page;
  uint64_t begin;
  uint64_t end;
};

uint64_t saturated_end(const kiv_package::HostSlice& slice) {
  return slice.page_offset + std::min(slice.size, UINT64_MAX - slice.page_offset);
}

}  // namespace

bool shares_page_bytes(const kiv_package::HostCall& call) {
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const kiv_package::HostSlice& slice : *list)
      ranges.push_back({slice.page, slice.page_offset, saturated_end(slice)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.page != b.page ? a.page < b.page : a.begin < b.begin;
  });
  size_t i = 0;
  while (i < ranges.size()) {
    const uint32_t page = ranges[i].page;
    uint64_t furthest_end = 0;  // of the slices on this page that start before the current run
    while (i < ranges.size() && ranges[i].page == page) {
      const uint64_t begin = ranges[i].begin;
      if (furthest_end > begin) return true;
      size_t holding_bytes = 0;
      for (; i < ranges.size() && ranges[i].page == page && ranges[i].begin == begin; ++i) {
        if (ranges[i].end > begin && ++holding_bytes == 2) return true;
        furthest_end = std::max(furthest_end, ranges[i].end);
      }
    }
  }
  return false;
}

}  // namespace kiv_sim
