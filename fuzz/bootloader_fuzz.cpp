// Bootloader ELF files from outside: extraction and install on a simulated device.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/loader.h"
#include "sim/sim_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One simulated device for the whole run: a fresh one per input costs more in first-touched
  // memory than the input itself. Each input opens and closes the node again.
  static kiv_sim::SimDevice sim;
  auto device = kiv_driver::Device::open("sim:", sim);
  if (!device.ok()) __builtin_trap();
  auto loader = kiv_driver::Loader::create(**device, std::span<const uint8_t>(data, size));
  if (!loader.ok()) return 0;
  const auto bootloader = loader->bootloader();
  if (bootloader.empty() || bootloader.size() % 1024 != 0 || bootloader.size() > 4096) {
    __builtin_trap();
  }
  (void)loader->install_bootloader(64);
  return 0;
}
