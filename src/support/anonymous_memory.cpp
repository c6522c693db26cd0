/*
 * Maps, advises, resizes and unmaps private anonymous memory, with AnonymousMapping owning each
 * block through its data pointer and length. map() rounds a request up to whole 4 KiB pages and
 * picks plain mmap or the over-reserve-and-trim path by placement, then advises huge pages for
 * every placement but Small. A moved-from or released mapping holds null and zero, so its
 * destructor does nothing. page_size() and physical_memory_bytes() read sysconf to feed
 * fits_in_memory().
 */
#include "support/anonymous_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv_support {

namespace {

// Over-reserves by one huge page and trims both ends, so the block starts on a 2 MiB boundary;
// only then can the kernel back it with huge pages from the first byte.
void* map_huge_aligned(size_t length, int flags) {
  const size_t reserved = length + kHugePage;
  void* p =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  // Returning MAP_FAILED rather than null lets map() test both paths with the same comparison.
  if (p == MAP_FAILED) return MAP_FAILED;
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = round_up(base, kHugePage);
  if (aligned > base) munmap(p, aligned - base);
  // Example: length 3 MiB reserves 5 MiB; a base 1 MiB past a boundary trims 1 MiB in front, and
  // the tail is 5 − (1 + 3) = 1 MiB.
  const size_t tail = base + reserved - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

size_t page_size() {
  // Computed once on first call; later calls return the cached value.
  static const size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<size_t>(value) : kPage;
  }();
  return size;
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  // An unknown page count makes the memory limit pass every size, leaving only the SIZE_MAX check.
  if (pages <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * page_size();
}

bool fits_in_memory(uint64_t size) {
  // The second test refuses a size that would not survive narrowing to size_t.
  return size <= physical_memory_bytes() && size <= SIZE_MAX;
}

Result<AnonymousMapping, IoError> AnonymousMapping::map(size_t length, Placement placement) {
  if (length == 0) return err(IoError::from_errno(EINVAL));
  // Checked before round_up, so adding a page to the length cannot overflow.
  if (length > kAddressSpace) return err(IoError::from_errno(ENOMEM));
  length = round_up(length, kPage);
  void* p = MAP_FAILED;
  switch (placement) {
    case Placement::Small:
    case Placement::Huge:
      p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      break;
    case Placement::HugeAligned:
      p = map_huge_aligned(length, 0);
      break;
    case Placement::Reserve:
      p = map_huge_aligned(length, MAP_NORESERVE);
      break;
  }
  if (p == MAP_FAILED) return err(IoError::last_os_error());
  // The advice result is ignored; if it fails, the block keeps ordinary pages. Huge is advised but
  // not aligned.
  if (placement != Placement::Small) (void)madvise(p, length, MADV_HUGEPAGE);
  return AnonymousMapping(static_cast<uint8_t*>(p), length);
}

AnonymousMapping::AnonymousMapping(AnonymousMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

AnonymousMapping& AnonymousMapping::operator=(AnonymousMapping&& other) noexcept {
  if (this != &other) {
    // Unmaps this object's own block before taking the other's, so it is not leaked.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

AnonymousMapping::~AnonymousMapping() {
  unmap();
}

void AnonymousMapping::unmap() {
  if (data_ != nullptr) munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

Result<void, IoError> AnonymousMapping::resize(size_t length) {
  if (length > kAddressSpace) return err(IoError::from_errno(ENOMEM));
  length = round_up(length, kPage);
  // Equal rounded sizes skip the system call: 5000 and 8000 both round to 8192.
  if (length == length_) return {};
  void* p = mremap(data_, length_, length, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return err(IoError::last_os_error());
  data_ = static_cast<uint8_t*>(p);
  length_ = length;
  // A shrink below a huge page is not advised again.
  if (length >= kHugePage) (void)madvise(data_, length, MADV_HUGEPAGE);
  return {};
}

Result<void, IoError> AnonymousMapping::populate() {
  if (madvise(data_, length_, MADV_POPULATE_WRITE) == 0) return {};
  // EINVAL is taken as the advice being unknown; writing zeros instead faults every page in.
  if (errno != EINVAL) return err(IoError::last_os_error());
  std::memset(data_, 0, length_);
  return {};
}

uint8_t* AnonymousMapping::release() {
  // With the length zeroed, the destructor no longer unmaps; the caller must give both back to
  // adopt().
  length_ = 0;
  return std::exchange(data_, nullptr);
}

void populate_range(uint8_t* data, size_t length) {
  (void)madvise(data, length, MADV_POPULATE_WRITE);
}

}  // namespace kiv_support
