// Bringing a freshly opened device into a known state: the MCU reset through the mailbox and the
// driver's monitoring re-armed; plus the two register routines later steps use (clearing the HSP
// marks, waiting for the autoloader).
#include <fmt/format.h>

#include "driver/device.h"
#include "support/log.h"

namespace kiv_driver {

namespace log = kiv_support::log;
using kiv_support::err;

namespace {

// The command's value is sent as given; only its upper 16 bits are checked again in the reply.
constexpr uint32_t kMcuResetCommand = 0x4078020E;
constexpr uint32_t kCommandMask = 0xFFFF0000;
constexpr uint32_t kAutoloaderBusy = 0x100;

}  // namespace

DriverResult<void> Device::initialize() const {
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "initializing KIV device");
  // Monitoring stays stopped while the MCU is reset and is re-armed only after the reply has
  // passed the check below.
  KIV_TRY_VOID(ioctl_value(kIoctlStopMonitoring, 0, "stop monitoring"));
  MailboxMessage reset;
  reset.words = {kMcuResetCommand, 0, 0, 0, 0};
  KIV_TRY(MailboxMessage response, mailbox(reset));
  // kCommandMask keeps bits 16 to 31, so the reply passes when its first word's upper half equals
  // the command's, whatever its lower half holds.
  if ((response.words[0] & kCommandMask) != (kMcuResetCommand & kCommandMask)) {
    return err(DriverError::invalid("unexpected MCU reset response"));
  }
  KIV_TRY_VOID(ioctl_value(kIoctlStartMonitoring, 0, "start monitoring"));
  KIV_TRY_VOID(ioctl_value(kIoctlAccumulateErrors, 0, "accumulate errors"));
  KIV_TRY_VOID(ioctl_value(kIoctlNotifyReset, 0, "notify reset"));
  // Sent as constructed, with both fields zero.
  SecondaryKivId secondary;
  KIV_TRY_VOID(ioctl_pointer(kIoctlSetSecondaryKivId, &secondary, "set secondary KIV ID"));
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "KIV device initialized");
  return {};
}

DriverResult<void> Device::clear_host_sync_marks() const {
  // The host mark is cleared before the acknowledge register. Each is written zero and read back,
  // and only the low 16 bits must read zero; the first register that does not clear ends the loop
  // with an error.
  for (uint32_t register_offset : {reg::kHostMark, reg::kAcknowledge}) {
    KIV_TRY_VOID(write_config(register_offset, 0));
    KIV_TRY(uint32_t value, read_config(register_offset));
    if ((value & 0xFFFF) != 0) {
      return err(DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}",
                                                  register_offset, value & 0xFFFF)));
    }
  }
  return {};
}

DriverResult<void> Device::wait_autoloader(std::chrono::milliseconds timeout) const {
  const auto deadline = platform().now() + timeout;
  // The register is read before the deadline is checked, so even a zero timeout polls once.
  // Sleeping kPollInterval between reads lets the wait run past the deadline by up to one
  // interval.
  while (true) {
    KIV_TRY(uint32_t control, read_config(reg::kAutoloaderControl));
    if ((control & kAutoloaderBusy) == 0) return {};
    if (platform().now() >= deadline) return err(DriverError::timeout("hardware autoloader"));
    platform().sleep_for(kPollInterval);
  }
}

}  // namespace kiv_driver
