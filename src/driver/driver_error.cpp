#include "driver/driver_error.h"

#include <fmt/format.h>

#include <cerrno>

#include "support/text.h"

namespace kiv_driver {

std::string DriverError::text() const {
  switch (payload_.index()) {
    case 0:
      return std::get<0>(payload_).operation;
    case 1:
      return std::get<1>(payload_);
    case 2:
      return std::get<2>(payload_);
    default:
      return {};
  }
}

int DriverError::os_code() const {
  if (const auto* io = std::get_if<0>(&payload_)) return io->source.os_code().value_or(0);
  return 0;
}

std::string DriverError::message() const {
  switch (payload_.index()) {
    case 0: {
      const auto& io = std::get<0>(payload_);
      return fmt::format("{}: {}", io.operation, io.source.message());
    }
    case 1:
      return "invalid device data: " + std::get<1>(payload_);
    case 2:
      return "device timeout: " + std::get<2>(payload_);
    case 3:
      return "package error: " + std::get<3>(payload_).message();
    default:
      return "ELF error: " + std::get<4>(payload_).message();
  }
}

const kiv_support::ErrorBase* DriverError::source() const {
  switch (payload_.index()) {
    case 0:
      return &std::get<0>(payload_).source;
    case 3:
      return &std::get<3>(payload_);
    case 4:
      return &std::get<4>(payload_);
    default:
      return nullptr;
  }
}

std::string DriverError::debug() const {
  switch (payload_.index()) {
    case 0: {
      const auto& io = std::get<0>(payload_);
      return fmt::format("Io {{ operation: {}, source: {} }}", kiv_support::quoted(io.operation),
                         io.source.message());
    }
    case 1:
      return fmt::format("Invalid({})", kiv_support::quoted(std::get<1>(payload_)));
    case 2:
      return fmt::format("Timeout({})", kiv_support::quoted(std::get<2>(payload_)));
    case 3:
      return fmt::format("Package({})", std::get<3>(payload_).debug());
    default:
      return fmt::format("Elf({})", std::get<4>(payload_).debug());
  }
}

DriverError io_error(const char* operation) {
  return DriverError::io(operation, kiv_support::IoError::last_os_error());
}

}  // namespace kiv_driver
