// The platform behind a --device text: the simulated device for "sim:" and "sim:OPTIONS", the
// kernel driver for every other text (a device node path, used as it is).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "driver/platform.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_sim {
class SimDevice;
}
namespace kiv_package {
class Application;
}

namespace kiv_veded {

class DevicePlatform {
 public:
  // Bad simulator options are an error with their own message. A simulated device without
  // package= is told the tile order and startup mark of `application`, the package the command
  // runs, so that it can check them.
  static kiv_support::Result<DevicePlatform, kiv_support::AnyError> choose(
      const std::string& device, const kiv_package::Application* application = nullptr);

  kiv_driver::Platform& get() const { return *platform_; }
  // For a simulated device: writes its record (a failure is the command's error), then an error
  // naming the protocol violations it recorded. A command calls it once the device is closed, so
  // that faults in the release order count too, and before it prints its result, so that the
  // record a script reads on success is this run's.
  kiv_support::Result<void, kiv_support::AnyError> finish() const;
  // The path handed to Device::open.
  const std::string& path() const { return path_; }

 private:
  DevicePlatform(std::shared_ptr<kiv_sim::SimDevice> sim, kiv_driver::Platform* platform,
                 std::string path);

  std::shared_ptr<kiv_sim::SimDevice> sim_;
  kiv_driver::Platform* platform_;
  std::string path_;
};

}  // namespace kiv_veded
