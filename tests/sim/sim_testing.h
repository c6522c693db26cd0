// What tests may look at inside a simulated device beyond its record: register values at the
// current virtual time, the virtual clock, the requests issued, and a register set as if at
// power-on. The driver client and the front end see the device only through the seam and its
// record; this view exists for tests alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "support/text.h"

namespace kiv_sim {

class SimInspector {
 public:
  explicit SimInspector(SimDevice& sim) : sim_(sim) {}

  // What a host read of the register would return now, without the side effects of a host
  // read; all ones for an offset outside the window.
  uint32_t register_value(uint32_t offset) {
    sim_.run_due();
    if (offset % 4 != 0 || offset >= dev::kWindowBytes) return 0xFFFFFFFF;
    return sim_.read_register(offset);
  }
  // Sets a register as if the device had powered up with that value (no write semantics).
  void preset_register(uint32_t offset, uint32_t value) {
    if (offset % 4 == 0 && offset < dev::kWindowBytes) sim_.registers_[offset / 4] = value;
  }
  uint32_t exchange_block(uint32_t instance) {
    return register_value(SimDevice::exchange_block_offset(instance));
  }
  uint32_t ccsr() { return register_value(dev::kCcsr); }

  // Virtual time since the device was created.
  std::chrono::microseconds elapsed() const { return sim_.elapsed_; }
  const SimOptions& options() const { return sim_.options_; }

  // The operation names of the requests issued so far, in order (the number in hex for a
  // request the driver does not know).
  std::vector<std::string> ioctl_names() const {
    std::vector<std::string> names;
    for (const IoctlCall& call : sim_.record_.ioctls) {
      std::string_view name = ioctl_operation(call.request);
      names.push_back(name.empty() ? kiv_support::hex(call.request) : std::string(name));
    }
    return names;
  }

 private:
  SimDevice& sim_;
};

inline SimInspector inspect(SimDevice& sim) {
  return SimInspector(sim);
}

}  // namespace kiv_sim
