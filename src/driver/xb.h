// Exchange-block control registers: sixteen instances in two banks of the configuration window.
#pragma once

#include <cstdint>

namespace kiv_driver::xb {

inline constexpr uint32_t kInstances = 16;

// Instances 0..7 at 0x5404 + 0x400 * i, 8..15 at 0x1B804 + 0x400 * (i - 8).
constexpr uint32_t address(uint32_t instance) {
  return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

// The control word of a request: 2, with the request's low 6 bits at bits 3, 9, 15 and 21.
constexpr uint32_t control(uint32_t request) {
  uint32_t word = 2;
  for (uint32_t shift : {3u, 9u, 15u, 21u}) word |= (request & 0x3F) << shift;
  return word;
}

static_assert(address(7) == 0x7004 && address(8) == 0x1B804 && address(15) == 0x1D404);
static_assert(control(0) == 0x2 && control(1) == 0x20820A && control(63) == 0x7FFFFFA);

}  // namespace kiv_driver::xb
