// Configuration images from outside, replayed onto a simulated device.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/device.h"
#include "sim/sim_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv_sim::SimDevice sim;
  auto device = kiv_driver::Device::open("sim:", sim);
  if (!device.ok()) __builtin_trap();
  (void)device->replay_configuration(std::span<const uint8_t>(data, size));
  return 0;
}
