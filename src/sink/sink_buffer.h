// The fixed buffer that documents are produced into in front of a sink: callers make room for a
// bounded piece, append it unchecked, and the buffer goes to the sink whenever it fills, so a
// document of any size is written with the same memory.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sink/byte_sink.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_sink {

inline constexpr size_t kSinkBufferSize = size_t{1} << 20;
// Room that every fixed part of one event or row fits in: keys, punctuation and numbers.
inline constexpr size_t kFixedRoom = 512;
// A text is escaped this many bytes at a time; each escapes to at most six bytes.
inline constexpr size_t kTextPiece = size_t{16} << 10;

class SinkBuffer {
 public:
  explicit SinkBuffer(ByteSink& sink) : sink_(sink) { buffer_.reserve(kSinkBufferSize); }

  // Makes room for `bytes` more, handing the buffer to the sink when it has not.
  kiv_support::Result<void, kiv_support::IoError> room(size_t bytes) {
    if (buffer_.size() + bytes <= kSinkBufferSize) return {};
    return flush();
  }

  kiv_support::Result<void, kiv_support::IoError> flush() {
    if (buffer_.empty()) return {};
    auto written = sink_.write(buffer_);
    buffer_.clear();
    return written;
  }

  // Unchecked appends: the caller made room.
  void put(std::string_view bytes) { buffer_.append(bytes); }
  void put(char c) { buffer_ += c; }
  void put_u64(uint64_t value) {
    char digits[20];
    buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

 protected:
  std::string& buffer() { return buffer_; }

 private:
  ByteSink& sink_;
  std::string buffer_;
};

}  // namespace kiv_sink
