#include "profile/run_arena.h"

#include <sys/mman.h>

#include <new>

#include "support/huge_pages.h"

namespace kiv_profile {

RunArena::RunArena(size_t runs) {
  if (runs == 0 || runs > SIZE_MAX / sizeof(Run) - kiv_support::kHugePage) return;
  const size_t bytes = (runs * sizeof(Run) + kiv_support::kHugePage - 1) / kiv_support::kHugePage *
                       kiv_support::kHugePage;
  void* block = kiv_support::map_huge_aligned(bytes);
  if (block == nullptr) return;  // every list then comes from the heap
  block_ = static_cast<Run*>(block);
  mapped_bytes_ = bytes;
  size_ = runs;
}

RunArena::~RunArena() {
  if (block_ != nullptr) munmap(block_, mapped_bytes_);
}

Run* RunArena::take(size_t count) {
  if (size_ - used_ >= count) {
    Run* runs = block_ + used_;
    used_ += count;
    return runs;
  }
  return spilled_.emplace_back(count).data();
}

}  // namespace kiv_profile
