// ExchangeBufferGuard: repurposes the sixteen exchange blocks (and clears CCSR bits 0x402) while
// an application is loaded, and puts them back on every exit path.
#pragma once

#include <array>
#include <cstdint>

#include "driver/device.h"

namespace kiv_driver {

class ExchangeBufferGuard {
 public:
  // Saves the CCSR, points every block at request 63 and clears CCSR bits 0x402. A failing
  // access leaves earlier writes in place and no guard to undo them.
  static DriverResult<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
      : device_(other.device_), operational_(other.operational_), saved_ccsr_(other.saved_ccsr_) {
    other.device_ = nullptr;
  }
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // restore_all, result ignored.
  ~ExchangeBufferGuard();

  // Blocks 0..7 back to their operational words; 8..15 stay at request 63.
  DriverResult<void> restore_primary() const;
  // All sixteen blocks, then the saved CCSR (flushed).
  DriverResult<void> restore_all() const;

 private:
  ExchangeBufferGuard(const Device& device, const std::array<uint32_t, 16>& operational,
                      uint32_t saved_ccsr)
      : device_(&device), operational_(operational), saved_ccsr_(saved_ccsr) {}

  const Device* device_;
  std::array<uint32_t, 16> operational_;
  uint32_t saved_ccsr_;
};

}  // namespace kiv_driver
