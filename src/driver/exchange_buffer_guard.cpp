#include "driver/exchange_buffer_guard.h"

#include "driver/xb.h"

namespace kiv_driver {

namespace {
constexpr uint32_t kCcsrExchangeBits = 0x402;
}

DriverResult<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  KIV_TRY(uint32_t saved_ccsr, device.read_config(reg::kCcsr));
  std::array<uint32_t, 16> operational{};
  for (uint32_t i = 0; i < xb::kInstances; ++i) {
    operational[i] = xb::control(i / 8);
    KIV_TRY_VOID(device.write_config(xb::address(i), xb::control(63)));
  }
  KIV_TRY_VOID(device.write_config(reg::kCcsr, saved_ccsr & ~kCcsrExchangeBits));
  KIV_TRY_VOID(device.read_config(reg::kCcsr));
  return ExchangeBufferGuard(device, operational, saved_ccsr);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

DriverResult<void> ExchangeBufferGuard::restore_primary() const {
  for (uint32_t i = 0; i < 8; ++i) {
    KIV_TRY_VOID(device_->write_config(xb::address(i), operational_[i]));
  }
  return {};
}

DriverResult<void> ExchangeBufferGuard::restore_all() const {
  for (uint32_t i = 0; i < xb::kInstances; ++i) {
    KIV_TRY_VOID(device_->write_config(xb::address(i), operational_[i]));
  }
  KIV_TRY_VOID(device_->write_config(reg::kCcsr, saved_ccsr_));
  KIV_TRY_VOID(device_->read_config(reg::kCcsr));
  return {};
}

}  // namespace kiv_driver
