/*
 * Exchange blocks are repurposed for as long as the guard lives. create saves the CCSR and then
 * makes the changes in a fixed order, counting each write once it succeeds. The destructor puts
 * back exactly what those counters show, so a partial create is undone as far as it got.
 * restore_primary and restore_all do the same restore on demand and can be called more than once.
 * A moved-from guard holds an empty DeviceRef and restores nothing.
 */
#include "driver/exchange_buffer_guard.h"

#include "driver/xb.h"

namespace kiv_driver {

namespace {
// The CCSR bits cleared while the blocks are repurposed and set back from the saved CCSR.
constexpr uint32_t kCcsrExchangeBits = 0x402;
}

ExchangeBufferGuard::ExchangeBufferGuard(const Device& device, uint32_t saved_ccsr)
    : device_(device), saved_ccsr_(saved_ccsr) {
  // Computed, not read from the device: blocks 0..7 serve request 0, blocks 8..15 request 1.
  for (uint32_t i = 0; i < xb::kInstances; ++i) operational_[i] = xb::control(i / 8);
}

DriverResult<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  KIV_TRY(uint32_t saved_ccsr, device.read_config(reg::kCcsr));
  ExchangeBufferGuard guard(device, saved_ccsr);
  KIV_TRY_VOID(guard.repurpose());
  return guard;
}

DriverResult<void> ExchangeBufferGuard::repurpose() {
  for (uint32_t i = 0; i < xb::kInstances; ++i) {
    KIV_TRY_VOID(device_->write_config(xb::address(i), xb::control(63)));
    // When the write to block i fails, blocks_changed_ stays at i, and the destructor restores
    // blocks 0 to i-1.
    blocks_changed_ = i + 1;
  }
  KIV_TRY_VOID(device_->write_config(reg::kCcsr, saved_ccsr_ & ~kCcsrExchangeBits));
  // This flag is set only after the CCSR write succeeds, so the saved CCSR is written back only if
  // it was changed.
  ccsr_changed_ = true;
  KIV_TRY_VOID(device_->read_config(reg::kCcsr));
  return {};
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  // A moved-from guard has an empty device_, so only the newest owner restores.
  if (device_) (void)restore(blocks_changed_, ccsr_changed_);
}

DriverResult<void> ExchangeBufferGuard::restore_primary() const {
  return restore(8, false);
}

DriverResult<void> ExchangeBufferGuard::restore_all() const {
  return restore(xb::kInstances, true);
}

DriverResult<void> ExchangeBufferGuard::restore(uint32_t blocks, bool ccsr) const {
  for (uint32_t i = 0; i < blocks; ++i) {
    // The restore stops at the first failed write and leaves the remaining blocks and the CCSR as
    // they are.
    KIV_TRY_VOID(device_->write_config(xb::address(i), operational_[i]));
  }
  if (ccsr) {
    KIV_TRY_VOID(device_->write_config(reg::kCcsr, saved_ccsr_));
    KIV_TRY_VOID(device_->read_config(reg::kCcsr));
  }
  return {};
}

}  // namespace kiv_driver
