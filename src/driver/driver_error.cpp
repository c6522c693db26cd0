/*
 * Turns each kind of DriverError into text in two forms: message() for people, with a prefix per
 * kind, and debug() for a structural form that quotes the text. source() exposes the wrapped cause
 * through ErrorBase for error chains, and os_code() pulls the errno out of an Io cause. Both
 * formatters assume the Kind matches the variant alternative, which holds because each factory and
 * constructor sets the two together. io_error captures the thread's errno into an Io error.
 */
#include "driver/driver_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <type_traits>

#include "support/text.h"

namespace kiv_driver {

int DriverError::os_code() const {
  // Only an Io error has an IoError cause; an IoError without an OS code also gives 0.
  if (const auto* io = std::get_if<kiv_support::IoError>(&source_))
    return io->os_code().value_or(0);
  return 0;
}

std::string DriverError::message() const {
  switch (kind_) {
    case Kind::Io:
      // std::get on the wrong alternative would throw, so this depends on io() storing an IoError
      // with Kind::Io.
      return fmt::format("{}: {}", text_, std::get<kiv_support::IoError>(source_).message());
    case Kind::Invalid:
      return "invalid device data: " + text_;
    case Kind::Timeout:
      return "device timeout: " + text_;
    case Kind::Package:
      return "package error: " + std::get<kiv_package::PackageError>(source_).message();
    case Kind::Interrupted:
      return std::get<kiv_support::Interrupted>(source_).message();
    case Kind::Elf:
      // Elf is handled after the switch, so every path of this non-void function ends in a return.
      break;
  }
  return "ELF error: " + std::get<kiv_elf::ReaderError>(source_).message();
}

const kiv_support::ErrorBase* DriverError::source() const {
  return std::visit(
      [](const auto& cause) -> const kiv_support::ErrorBase* {
        // Invalid and Timeout carry std::monostate and have no cause to expose.
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, std::monostate>) {
          return nullptr;
        } else {
          return &cause;
        }
      },
      source_);
}

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      // The operation text is quoted, as the debug() comment in the header shows.
      return fmt::format("Io {{ operation: {}, source: {} }}", kiv_support::quoted(text_),
                         std::get<kiv_support::IoError>(source_).message());
    case Kind::Invalid:
      return fmt::format("Invalid({})", kiv_support::quoted(text_));
    case Kind::Timeout:
      return fmt::format("Timeout({})", kiv_support::quoted(text_));
    case Kind::Package:
      return fmt::format("Package({})", std::get<kiv_package::PackageError>(source_).debug());
    case Kind::Interrupted:
      // Only the signal number is shown, not the Interrupted message.
      return fmt::format("Interrupted({})", std::get<kiv_support::Interrupted>(source_).signal());
    case Kind::Elf:
      break;
  }
  return fmt::format("Elf({})", std::get<kiv_elf::ReaderError>(source_).debug());
}

DriverError io_error(std::string_view operation) {
  // errno is read first because building the operation string can allocate, and an allocation may
  // change errno.
  kiv_support::IoError cause = kiv_support::IoError::last_os_error();  // before anything allocates
  return DriverError::io(std::string(operation), std::move(cause));
}

}  // namespace kiv_driver
