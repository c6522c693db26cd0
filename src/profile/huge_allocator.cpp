#include "profile/huge_allocator.h"

#include <sys/mman.h>

#include <cstdint>

#include "support/huge_pages.h"

namespace kiv_profile::detail {

namespace {

size_t round_up(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

}  // namespace

void* map_huge(size_t bytes) {
  void* p = kiv_support::map_huge_aligned(round_up(bytes, kHugePage));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void unmap_huge(void* p, size_t bytes) noexcept {
  munmap(p, round_up(bytes, kHugePage));
}

}  // namespace kiv_profile::detail
