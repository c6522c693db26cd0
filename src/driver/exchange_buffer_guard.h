// ExchangeBufferGuard: repurposes the sixteen exchange blocks (and clears CCSR bits 0x402) while
// an application is loaded, and puts them back on every exit path.
#pragma once

#include <array>
#include <cstdint>

#include "driver/device.h"

namespace kiv_driver {

class ExchangeBufferGuard {
 public:
  // Saves the CCSR, points every block at request 63 and clears CCSR bits 0x402. The guard
  // exists before the first of these writes: when one fails, the registers already changed are
  // put back before the error is returned.
  static DriverResult<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept = default;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Puts back what was changed, results ignored: after a complete create, restore_all.
  ~ExchangeBufferGuard();

  // Blocks 0..7 back to their operational words; 8..15 stay at request 63.
  DriverResult<void> restore_primary() const;
  // All sixteen blocks, then the saved CCSR (flushed).
  DriverResult<void> restore_all() const;

 private:
  ExchangeBufferGuard(const Device& device, uint32_t saved_ccsr);

  // The writes of create, each counted once it is made.
  DriverResult<void> repurpose();
  // The first `blocks` blocks, then with `ccsr` the saved CCSR (flushed).
  DriverResult<void> restore(uint32_t blocks, bool ccsr) const;

  // Refers to nothing once moved from: the registers are then the new owner's to restore.
  DeviceRef device_;
  std::array<uint32_t, 16> operational_;
  uint32_t saved_ccsr_;
  uint32_t blocks_changed_ = 0;
  bool ccsr_changed_ = false;
};

}  // namespace kiv_driver
