/*
 * Plans and runs Zstandard decoding of one blob. plan_zstd walks the frame headers without
 * decoding and bounds the output size by the smallest of three values: the declared uncompressed
 * size, an estimate based on each frame's compressed length, and, when every frame states it, the
 * sum of the frames' content sizes. ZstdDecoder then decodes all frames into a caller buffer of
 * that capacity using one reusable context, and any output beyond the buffer is an error.
 */
#include "package/zstd_blob.h"

#include <zstd_errors.h>

#include <algorithm>
#include <limits>

#include "support/anonymous_memory.h"

namespace kiv_package {

using kiv_support::err;
using kiv_support::IoError;

namespace {

// Block size credited per step in the per-frame output bound.
constexpr uint64_t kBlockMax = 128 * 1024;

// Clamping at UINT64_MAX prevents many large frames from wrapping a sum down to a small capacity.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

IoError zstd_error(size_t code) {
  return IoError::other(ZSTD_getErrorName(code));
}

}  // namespace

ZstdPlan plan_zstd(std::span<const uint8_t> data, uint64_t uncompressed_size) {
  ZstdPlan plan;
  // No buffer of this machine can have such a capacity: refuse it the way a failed allocation
  // of it would be refused, whatever the frames hold.
  if (uncompressed_size > kiv_support::kAddressSpace) {
    plan.error = "declared uncompressed size exceeds the address space";
    return plan;
  }
  uint64_t declared = 0;
  uint64_t producible = 0;
  bool sized = true;  // every frame declares its content size
  while (!data.empty()) {
    // Each pass measures one whole frame and then advances past it, so truncated or malformed
    // input ends the plan with the library's error name.
    const size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
    if (ZSTD_isError(frame)) {
      plan.error = ZSTD_getErrorName(frame);
      return plan;
    }
    const unsigned long long content = ZSTD_getFrameContentSize(data.data(), data.size());
    if (content == ZSTD_CONTENTSIZE_ERROR) {
      plan.error = ZSTD_getErrorString(ZSTD_error_corruption_detected);
      return plan;
    }
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
      sized = false;
    } else {
      declared = saturating_add(declared, content);
    }
    // Each frame is credited one block per 4 compressed bytes, plus one block; a 10-byte frame
    // allows (2 + 1) × 128 KiB = 384 KiB.
    producible = saturating_add(producible, (frame / 4 + 1) * kBlockMax);
    data = data.subspan(frame);
  }
  // Example: declared 1 MiB, producible 384 KiB, all frames sized and summing to 200 KiB gives a
  // capacity of 200 KiB; if any frame is unsized, the capacity is 384 KiB.
  plan.capacity = std::min(uncompressed_size, producible);
  if (sized) plan.capacity = std::min(plan.capacity, declared);
  return plan;
}

ZstdDecoder::ZstdDecoder() : context_(ZSTD_createDCtx()) {}
ZstdDecoder::~ZstdDecoder() {
  ZSTD_freeDCtx(context_);
}

kiv_support::Result<size_t, IoError> ZstdDecoder::decode_into(std::span<const uint8_t> data,
                                                              std::span<uint8_t> out) {
  if (context_ == nullptr)
    return err(IoError::other(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  // Decodes every frame in `data` into `out`. Output that would exceed out.size() is reported as
  // an error, so the planned capacity bounds the result.
  const size_t n = ZSTD_decompressDCtx(context_, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return err(zstd_error(n));
  return n;
}

}  // namespace kiv_package
