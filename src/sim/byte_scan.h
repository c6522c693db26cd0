// Scans of host memory the simulated device reads: the transport, host pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kiv_sim {

// Offset of the first byte in `bytes` that is not `fill`, or nullopt. Runs of 0 and 0xFF (the
// fills of a transport) are compared a page at a time.
std::optional<size_t> first_other(std::span<const uint8_t> bytes, uint8_t fill);

}  // namespace kiv_sim
