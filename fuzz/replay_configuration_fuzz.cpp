// Configuration images from outside, replayed onto a simulated device.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/device.h"
#include "sim/sim_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One simulated device for the whole run: a fresh one per input costs more in first-touched
  // memory than the input itself. Each input opens and closes the node again.
  static kiv_sim::SimDevice sim;
  auto device = kiv_driver::Device::open("sim:", sim);
  if (!device.ok()) __builtin_trap();
  (void)(*device)->replay_configuration(std::span<const uint8_t>(data, size));
  return 0;
}
