#include "support/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kiv_support {

namespace {

void* map_aligned(size_t length, int flags) {
  // Over-reserve by one huge page and trim both ends, so the block starts on a 2 MiB boundary;
  // only then can the kernel back it with huge pages from the first byte.
  const size_t reserved = length + kHugePage;
  void* p =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > base) munmap(p, aligned - base);
  const size_t tail = base + reserved - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* map_huge_aligned(size_t length) {
  return map_aligned(length, 0);
}

void* reserve_huge_aligned(size_t length) {
  return map_aligned(length, MAP_NORESERVE);
}

}  // namespace kiv_support
