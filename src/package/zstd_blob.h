// Zstandard decoding of package blobs without trusting declared sizes for allocation. A blob's
// output is bounded before anything is reserved: by its declared uncompressed size, by the
// content sizes its frame headers declare, and by what its compressed bytes can produce at all
// (every block costs at least 4 bytes and yields at most 128 KiB). Blobs whose frames all declare
// their size are decoded single-shot into slots of one arena; the rare frames without a declared
// size are streamed into a buffer that grows with the output actually produced.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <span>
#include <utility>

#include "package/page_buffer.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_package {

struct ZstdPlan {
  uint64_t capacity = 0;        // bytes the output may take
  bool sized = true;            // every frame declares its content size
  const char* error = nullptr;  // why the blob cannot be decoded (a frame header that does not
                                // parse: the library's error name), or null
};

// Walks the frame headers of `data`; decodes nothing.
ZstdPlan plan_zstd(std::span<const uint8_t> data, uint64_t uncompressed_size);

class ZstdDecoder {
 public:
  ZstdDecoder();
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Single-shot decoding of all frames into `out`; returns the output length. Output that does
  // not fit, and every other decoder failure, is the library's error name.
  kiv_support::Result<size_t, kiv_support::IoError> decode_into(std::span<const uint8_t> data,
                                                                std::span<uint8_t> out);

  // Streaming decoding for frames without declared sizes; output beyond `cap` bytes is refused.
  // Returns the buffer and the output length.
  kiv_support::Result<std::pair<PageBuffer, size_t>, kiv_support::IoError> decode_streaming(
      std::span<const uint8_t> data, uint64_t cap);

 private:
  ZSTD_DCtx* context_;
};

}  // namespace kiv_package
