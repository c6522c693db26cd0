// LargeBuffer: the program's one growing block of bytes for bulk data: host-call inputs and
// outputs, a message as read from its file, decoded Zstandard blobs, the profile reader's samples,
// a rendered page. It is its own anonymous mapping (anonymous_memory.h says why), which reads as
// zero without a fill pass and grows in place or by moving the mapping, never by copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "support/anonymous_memory.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_support {

class LargeBuffer {
 public:
  // An empty buffer (no mapping).
  LargeBuffer() = default;
  // `size` zero bytes on huge pages; ENOMEM when the machine cannot hold them. For a size taken
  // from input, which so fails as a value instead of being overcommitted and killed later.
  static Result<LargeBuffer, IoError> zeroed(uint64_t size);
  // `size` zero bytes, untouched until written: on ordinary pages below a huge page, aligned on
  // huge pages from one. For a size already checked against its own limit.
  static Result<LargeBuffer, IoError> allocate(size_t size);
  // `size` bytes of which only a part is expected to be written: huge-page advised and aligned
  // whatever the size, and not counted against the system's commit limit.
  static Result<LargeBuffer, IoError> reserve(size_t size);

  LargeBuffer(LargeBuffer&& other) noexcept
      : mapping_(std::move(other.mapping_)), size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    mapping_ = std::move(other.mapping_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  uint8_t* data() { return mapping_.data(); }
  const uint8_t* data() const { return mapping_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }
  operator std::span<const uint8_t>() const { return {data(), size_}; }
  operator std::span<uint8_t>() { return {data(), size_}; }

  // Keeps the first `size` bytes (at most the current size).
  void truncate(size_t size);
  // Grows to `size` bytes, the new ones zero; the contents may move.
  Result<void, IoError> grow(uint64_t size);

  friend bool operator==(const LargeBuffer& a, std::span<const uint8_t> b);

 private:
  static Result<LargeBuffer, IoError> map(size_t size, Placement placement);

  AnonymousMapping mapping_;
  size_t size_ = 0;
};

// Reads the file from its start until its end or until `limit` bytes, whichever comes first:
// a consumer that can use at most N bytes asks for N + 1 and so sees that a file is too long
// without reading a huge file or an endless stream (/dev/zero, a pipe) whole.
Result<LargeBuffer, IoError> read_file_prefix(const std::string& path, uint64_t limit);

}  // namespace kiv_support
