/*
 * Opens a device in a fixed order (signals blocked, node opened, device initialised, configuration
 * replayed) and owns it through a Runtime that only open can build. Load and host_session both act
 * on that owned device; any failing step returns its error at once.
 */
#include "runtime/runtime.h"

#include "driver/loader.h"
#include "support/signal_policy.h"

namespace kiv_runtime {

using kiv_support::err;

RuntimeResult<std::unique_ptr<Runtime>> Runtime::open(std::string_view path,
                                                      std::span<const uint8_t> configuration,
                                                      kiv_driver::Platform& platform) {
  // A failure to block signals becomes a driver I/O error carrying the blocking error as its
  // cause.
  if (auto blocked = kiv_support::block_signals_for_device(); !blocked)
    return err(kiv_driver::DriverError::io("block signals", std::move(blocked).error()));
  KIV_TRY(std::unique_ptr<kiv_driver::Device> device, kiv_driver::Device::open(path, platform));
  KIV_TRY_VOID(device->initialize());
  KIV_TRY_VOID(device->replay_configuration(configuration));
  // Plain new is used because the constructor is private and std::make_unique cannot reach it.
  return std::unique_ptr<Runtime>(new Runtime(std::move(device)));
}

RuntimeResult<void> Runtime::load(const kiv_package::Application& application,
                                  std::span<const uint8_t> bootloader, uint32_t final_mark,
                                  kiv_support::Progress& progress) const {
  {
    KIV_TRY(kiv_driver::Loader loader, kiv_driver::Loader::create(*device_, bootloader));
    KIV_TRY_VOID(loader.load(application, final_mark, progress));
  }
  for (const kiv_package::DeviceConfigWrite& write : application.device_config_writes) {
    KIV_TRY_VOID(device_->write_config(write.offset, write.value));
  }
  return {};
}

}  // namespace kiv_runtime

namespace kiv_runtime {

RuntimeResult<kiv_driver::HostSession> Runtime::host_session(
    const kiv_package::Application& application) const {
  // A local copy lets the session take the table by move while the const application stays
  // unchanged.
  kiv_package::HostExchange protocol = application.host_exchange;
  KIV_TRY(kiv_driver::HostSession session,
          kiv_driver::HostSession::create(*device_, std::move(protocol)));
  return session;
}

}  // namespace kiv_runtime
