#include "package/zstd_blob.h"

#include <zstd_errors.h>

#include <algorithm>
#include <limits>

namespace kiv_package {

using kiv_support::err;
using kiv_support::IoError;

namespace {

constexpr uint64_t kBlockMax = 128 * 1024;
constexpr uint64_t kMaxCapacity = uint64_t{1} << 47;  // the user address space of x86-64

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

IoError zstd_error(size_t code) {
  return IoError::other(ZSTD_getErrorName(code));
}
IoError too_small() {
  return IoError::other(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
}

}  // namespace

ZstdPlan plan_zstd(std::span<const uint8_t> data, uint64_t uncompressed_size) {
  ZstdPlan plan;
  // No buffer of this machine can have such a capacity: refuse it the way a failed allocation
  // of it would be refused, whatever the frames hold.
  if (uncompressed_size > kMaxCapacity) {
    plan.error = "declared uncompressed size exceeds the address space";
    return plan;
  }
  uint64_t declared = 0;
  uint64_t producible = 0;
  while (!data.empty()) {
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
      plan.sized = false;
    } else {
      declared = saturating_add(declared, content);
    }
    producible = saturating_add(producible, (frame / 4 + 1) * kBlockMax);
    data = data.subspan(frame);
  }
  plan.capacity = std::min(uncompressed_size, producible);
  if (plan.sized) plan.capacity = std::min(plan.capacity, declared);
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
  const size_t n = ZSTD_decompressDCtx(context_, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return err(zstd_error(n));
  return n;
}

kiv_support::Result<std::pair<PageBuffer, size_t>, IoError> ZstdDecoder::decode_streaming(
    std::span<const uint8_t> data, uint64_t cap) {
  if (context_ == nullptr)
    return err(IoError::other(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
  // One byte beyond the cap tells output that does not fit from output that fits exactly.
  const uint64_t limit = cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1;
  const uint64_t first = std::min<uint64_t>(limit, std::max<uint64_t>(64 * 1024, data.size() * 4));
  KIV_TRY(PageBuffer buffer, PageBuffer::allocate(first));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t produced = 0;
  size_t pending = 0;
  for (;;) {
    if (produced == buffer.size()) {
      if (buffer.size() >= limit) return err(too_small());
      KIV_TRY_VOID(buffer.grow(std::min<uint64_t>(limit, uint64_t{buffer.size()} * 2)));
    }
    ZSTD_outBuffer out{buffer.data(), buffer.size(), produced};
    pending = ZSTD_decompressStream(context_, &out, &in);
    if (ZSTD_isError(pending)) return err(zstd_error(pending));
    produced = out.pos;
    if (produced > cap) return err(too_small());
    // Done when all input is consumed, the last frame is complete and nothing is held back.
    if (in.pos == in.size && pending == 0 && out.pos < out.size) break;
    if (in.pos == in.size && out.pos < out.size && pending != 0)
      return err(IoError::other(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
  }
  return std::pair<PageBuffer, size_t>(std::move(buffer), produced);
}

}  // namespace kiv_package
