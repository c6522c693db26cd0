// The platform behind a --device text: the simulated device for "sim:" and "sim:OPTIONS", the
// kernel driver for every other text (a device node path, used as it is).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "driver/platform.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

class DevicePlatform {
 public:
  // Bad simulator options are an error with their own message.
  static kiv_support::Result<DevicePlatform, kiv_support::AnyError> choose(
      const std::string& device);

  kiv_driver::Platform& get() const { return *platform_; }
  // The path handed to Device::open.
  const std::string& path() const { return path_; }

 private:
  DevicePlatform(std::shared_ptr<kiv_driver::Platform> owned, kiv_driver::Platform* platform,
                 std::string path)
      : owned_(std::move(owned)), platform_(platform), path_(std::move(path)) {}

  std::shared_ptr<kiv_driver::Platform> owned_;
  kiv_driver::Platform* platform_;
  std::string path_;
};

}  // namespace kiv_veded
