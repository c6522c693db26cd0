// Runtime: brings a device from closed to configured (signals blocked, node opened, device
// initialised, configuration replayed), loads applications onto it and owns it until dropped.
// Like the device it owns, a Runtime stays where open put it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "driver/device.h"
#include "driver/host_session.h"
#include "package/application.h"
#include "support/error.h"
#include "support/progress.h"
#include "support/result.h"

namespace kiv_runtime {

// The one variant, Driver: "driver error: " and the driver's text, the driver error as cause.
class RuntimeError final : public kiv_support::ErrorBase {
 public:
  RuntimeError(kiv_driver::DriverError error) : driver_(std::move(error)) {}
  const kiv_driver::DriverError& driver() const { return driver_; }
  std::string message() const override { return "driver error: " + driver_.message(); }
  const kiv_support::ErrorBase* source() const override { return &driver_; }
  std::string debug() const { return "Driver(" + driver_.debug() + ")"; }

 private:
  kiv_driver::DriverError driver_;
};

template <class T>
using RuntimeResult = kiv_support::Result<T, RuntimeError>;

class Runtime {
 public:
  static RuntimeResult<std::unique_ptr<Runtime>> open(
      std::string_view path, std::span<const uint8_t> configuration,
      kiv_driver::Platform& platform = kiv_driver::linux_platform());

  // Pinned: neither copied nor moved.
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Loader (bootloader install, tile batches, final mark), then the package's configuration
  // writes in list order. The loader's tile batches are reported to `progress`.
  RuntimeResult<void> load(const kiv_package::Application& application,
                           std::span<const uint8_t> bootloader, uint32_t final_mark,
                           kiv_support::Progress& progress = kiv_support::no_progress()) const;

  // A session over a copy of the package's host-exchange table, bound to this device; not
  // started. It must be dropped before the runtime (the device ends the process otherwise).
  RuntimeResult<kiv_driver::HostSession> host_session(
      const kiv_package::Application& application) const;

  const kiv_driver::Device& device() const { return *device_; }

 private:
  explicit Runtime(std::unique_ptr<kiv_driver::Device> device) : device_(std::move(device)) {}
  const std::unique_ptr<kiv_driver::Device> device_;
};

}  // namespace kiv_runtime
