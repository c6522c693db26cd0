// Zstandard decoding of package blobs without trusting declared sizes for allocation. A blob's
// output is bounded before anything is reserved: by its declared uncompressed size, by the
// content sizes its frames declare when all of them do, and by what its compressed bytes can
// produce at all (every block costs at least 4 bytes and yields at most 128 KiB). The blob is
// then decoded single-shot into a buffer of that capacity. Single-shot decoding needs no window
// buffer of its own (references reach back into the output), so a frame that declares a window
// far larger than its content, as `zstd --long=31` writes from a pipe, decodes within the
// capacity like any other; only streaming decoding would have to hold the window.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <span>

#include "support/error.h"
#include "support/result.h"

namespace kiv_package {

struct ZstdPlan {
  uint64_t capacity = 0;        // bytes the output may take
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

  // Single-shot decoding of all frames into `out`, whatever window they declare; returns the
  // output length. Output that does not fit, and every other decoder failure, is the library's
  // error name.
  kiv_support::Result<size_t, kiv_support::IoError> decode_into(std::span<const uint8_t> data,
                                                                std::span<uint8_t> out);

 private:
  ZSTD_DCtx* context_;
};

}  // namespace kiv_package
