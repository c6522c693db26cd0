// Large anonymous memory: the one place that maps, advises, populates, grows and unmaps it.
//
// Why it is done this way: on these machines the first touch of a fresh 4 KiB page costs about
// 12.6 µs (the virtual machine traps every page-table update), more than decompressing, hashing or
// copying the bytes that fill it. Memory advised with MADV_HUGEPAGE is faulted in 2 MiB at a time,
// about 45 times cheaper, from its first byte when the mapping starts on a 2 MiB boundary; making
// pages resident at once (MADV_POPULATE_WRITE) is about twice as cheap as touching them one by
// one. glibc serves every large block from a fresh mapping of 4 KiB pages, so every large buffer
// of the program (package and profile bytes, host-call data, the query engine's arrays) is one of
// these mappings instead, and is reused rather than freed and asked for again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/error.h"
#include "support/result.h"

namespace kiv_support {

inline constexpr size_t kPage = size_t{4} << 10;
inline constexpr size_t kHugePage = size_t{2} << 20;
// The user address space of x86-64: no buffer can be larger, so a size beyond it is refused as
// an allocation of it would be (ENOMEM), before any arithmetic on it can overflow.
inline constexpr uint64_t kAddressSpace = uint64_t{1} << 47;

// `value` rounded up to a multiple of `to`; `value` is at most kAddressSpace.
constexpr size_t round_up(size_t value, size_t to) {
  return (value + to - 1) / to * to;
}

// The system's page size, as mappings, madvise and msync count it (kPage where it cannot be told).
size_t page_size();
// The machine's physical memory in bytes (UINT64_MAX when it cannot be told).
uint64_t physical_memory_bytes();
// Whether `size` bytes could be resident at once. A size taken from input is checked against
// this first, so that it fails as a value instead of being overcommitted and killed later.
bool fits_in_memory(uint64_t size);

// Where a mapping is placed and how it is advised.
enum class Placement : uint8_t {
  Small,        // anywhere, ordinary pages: blocks below a huge page
  Huge,         // anywhere, advised for huge pages
  HugeAligned,  // on a 2 MiB boundary, advised for huge pages
  // As HugeAligned, for a range of which only a part is expected to be written: not counted
  // against the system's commit limit, so it can be far larger than what gets used.
  Reserve,
};

// A private read-write anonymous mapping, zero until written; unmapped when it goes.
class AnonymousMapping {
 public:
  AnonymousMapping() = default;
  // `length` bytes rounded up to whole pages; EINVAL for 0, ENOMEM beyond the address space.
  static Result<AnonymousMapping, IoError> map(size_t length, Placement placement);
  // Takes back what release() gave up.
  static AnonymousMapping adopt(void* data, size_t length) {
    return AnonymousMapping(static_cast<uint8_t*>(data), length);
  }

  AnonymousMapping(AnonymousMapping&& other) noexcept;
  AnonymousMapping& operator=(AnonymousMapping&& other) noexcept;
  AnonymousMapping(const AnonymousMapping&) = delete;
  AnonymousMapping& operator=(const AnonymousMapping&) = delete;
  ~AnonymousMapping();

  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }  // whole pages
  explicit operator bool() const { return data_ != nullptr; }

  // Moves to `length` bytes (rounded up to whole pages), keeping the contents; the mapping may
  // move. A result of a huge page or more is advised for huge pages.
  Result<void, IoError> resize(size_t length);
  // Makes every page resident now. Fresh pages are zero; kernels without MADV_POPULATE_WRITE get
  // their pages from a zero fill instead.
  Result<void, IoError> populate();
  // Gives up ownership of data() and length(); adopt() takes them back.
  uint8_t* release();

 private:
  AnonymousMapping(uint8_t* data, size_t length) : data_(data), length_(length) {}
  void unmap();

  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Makes the pages of [data, data + length) resident now, for one part of a larger mapping whose
// other parts another thread fills. A failure is not an error: the first touch faults them in.
void populate_range(uint8_t* data, size_t length);

}  // namespace kiv_support
