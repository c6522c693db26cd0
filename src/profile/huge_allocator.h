// An allocator for the query engine's per-group arrays. Blocks of 2 MiB and more are mappings on
// huge pages (support/anonymous_memory.h says why): a grouping query over millions of samples
// would otherwise spend most of its time faulting in fresh pages. Smaller blocks come from the
// ordinary heap.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "support/anonymous_memory.h"

namespace kiv_profile {

namespace detail {
using kiv_support::kHugePage;
void* map_huge(size_t bytes);  // throws std::bad_alloc
void unmap_huge(void* p, size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct HugeAllocator {
  using value_type = T;

  HugeAllocator() = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes >= detail::kHugePage) return static_cast<T*>(detail::map_huge(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= detail::kHugePage) {
      detail::unmap_huge(p, bytes);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const HugeAllocator<U>&) const {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugeAllocator<T>>;

}  // namespace kiv_profile
