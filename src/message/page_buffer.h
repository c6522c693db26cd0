// Anonymous memory for a package's bytes: the message as read from the file and the decoded
// Zstandard blobs. On these machines the first touch of a fresh 4 KiB page costs far more than
// decoding or hashing it, so large buffers are placed on a 2 MiB boundary and advised for
// transparent huge pages, which makes faulting them in about 45 times cheaper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
  ~PageBuffer();

  // Grows the buffer to `size` bytes, keeping its contents (the mapping may move).
  kiv_support::Result<void, kiv_support::IoError> grow(size_t size);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  PageBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kiv_message
