#include "profile/huge_allocator.h"

namespace kiv_profile::detail {

using kiv_support::AnonymousMapping;

// Whole huge pages, so that the block's last one is backed by a huge page too.
void* map_huge(size_t bytes) {
  if (bytes > kiv_support::kAddressSpace) throw std::bad_alloc();
  auto mapping = AnonymousMapping::map(kiv_support::round_up(bytes, kHugePage),
                                       kiv_support::Placement::HugeAligned);
  if (!mapping.ok()) throw std::bad_alloc();
  return mapping->release();
}

void unmap_huge(void* p, size_t bytes) noexcept {
  AnonymousMapping::adopt(p, kiv_support::round_up(bytes, kHugePage));
}

}  // namespace kiv_profile::detail
