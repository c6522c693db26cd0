/*
 * Hands out run storage by moving a cursor through one huge-page mapping, and from heap vectors
 * once that mapping is full or was never made.
 */
#include "profile/run_arena.h"

#include <utility>

namespace kiv_profile {

RunArena::RunArena(size_t runs) {
  if (runs == 0 || runs > kiv_support::kAddressSpace / sizeof(Run)) return;
  auto block = kiv_support::AnonymousMapping::map(
      kiv_support::round_up(runs * sizeof(Run), kiv_support::kHugePage),
      kiv_support::Placement::HugeAligned);
  if (!block.ok()) return;  // every list then comes from the heap
  block_ = std::move(block).value();
  size_ = runs;
}

Run* RunArena::take(size_t count) {
  // Written as a difference, so used_ + count cannot overflow.
  if (size_ - used_ >= count) {
    Run* runs = reinterpret_cast<Run*>(block_.data()) + used_;
    used_ += count;
    return runs;
  }
  return spilled_.emplace_back(count).data();
}

}  // namespace kiv_profile
