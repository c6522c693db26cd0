/*
 * Finds the first byte that differs from a fill value. For fills of 0 and 0xFF it compares
 * 4096-byte chunks against a static page of that fill and scans byte by byte only inside the first
 * chunk that differs.
 */
#include "sim/byte_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kiv_sim {

std::optional<size_t> first_other(std::span<const uint8_t> bytes, uint8_t fill) {
  static const std::array<uint8_t, 4096> zeros{};
  static const std::array<uint8_t, 4096> ones = [] {
    std::array<uint8_t, 4096> a;
    a.fill(0xFF);
    return a;
  }();
  if (fill != 0 && fill != 0xFF) {
    auto at = std::find_if(bytes.begin(), bytes.end(), [&](uint8_t b) { return b != fill; });
    if (at == bytes.end()) return std::nullopt;
    return static_cast<size_t>(at - bytes.begin());
  }
  const uint8_t* pattern = fill == 0 ? zeros.data() : ones.data();
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    // The last chunk may be short: for 5000 bytes, the chunks are 4096 and 904 bytes.
    const size_t n = std::min<size_t>(4096, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, pattern, n) == 0) continue;
    // This chunk is known to differ, so the loop returns before it leaves the chunk.
    for (size_t i = at;; ++i) {
      if (bytes[i] != fill) return i;
    }
  }
  return std::nullopt;
}

}  // namespace kiv_sim
