#include "profile/huge_allocator.h"

#include <sys/mman.h>

#include <cstdint>

namespace kiv_profile::detail {

namespace {

size_t round_up(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

}  // namespace

void* map_huge(size_t bytes) {
  const size_t length = round_up(bytes, kHugePage);
  // Over-reserve by one huge page and trim both ends, so the block starts on a 2 MiB boundary.
  const size_t reserved = length + kHugePage;
  void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = round_up(base, kHugePage);
  if (aligned > base) munmap(p, aligned - base);
  const size_t tail = base + reserved - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge(void* p, size_t bytes) noexcept {
  munmap(p, round_up(bytes, kHugePage));
}

}  // namespace kiv_profile::detail
