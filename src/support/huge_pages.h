// Anonymous mappings on transparent huge pages. A first touch of a fresh 4 KiB page costs far
// more on these machines than the copy that fills it; a 2 MiB-aligned block advised with
// MADV_HUGEPAGE is faulted in a huge page at a time.
#pragma once

#include <cstddef>

namespace kiv_support {

inline constexpr size_t kHugePage = size_t{2} << 20;

// A read-write anonymous mapping of `length` bytes (a multiple of 4 KiB) that starts on a 2 MiB
// boundary and is advised for huge pages; nullptr with errno set when it cannot be made.
void* map_huge_aligned(size_t length);

// As map_huge_aligned, for a range of which only a part is expected to be used: it is not
// counted against the system's commit limit, so it can be far larger than what gets written.
void* reserve_huge_aligned(size_t length);

}  // namespace kiv_support
