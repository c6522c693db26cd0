// Anonymous memory for a message's bytes: the message as read from the file, the decoded
// Zstandard blobs, the profile reader's samples. Large buffers sit on huge pages
// (support/anonymous_memory.h says why); a small one, below a huge page, on ordinary pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/anonymous_memory.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_message {

class PageBuffer {
 public:
  PageBuffer() = default;
  // Reserves `size` bytes (zero-filled, untouched until written). A size the system cannot map
  // is an error, never an abort.
  static kiv_support::Result<PageBuffer, kiv_support::IoError> allocate(size_t size);
  // Reserves `size` bytes of which only a part is expected to be written: huge-page advised and
  // aligned whatever the size, and not counted against the system's commit limit.
  static kiv_support::Result<PageBuffer, kiv_support::IoError> reserve(size_t size);

  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Grows the buffer to `size` bytes, keeping its contents (the mapping may move).
  kiv_support::Result<void, kiv_support::IoError> grow(size_t size);

  uint8_t* data() { return mapping_.data(); }
  const uint8_t* data() const { return mapping_.data(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }

 private:
  static kiv_support::Result<PageBuffer, kiv_support::IoError> map(
      size_t size, kiv_support::Placement placement);

  kiv_support::AnonymousMapping mapping_;
  size_t size_ = 0;
};

}  // namespace kiv_message
