// DriverError: what any operation on the device can fail with.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "elf/elf_reader.h"
#include "package/package_error.h"
#include "support/error.h"
#include "support/signal_policy.h"

namespace kiv_driver {

class DriverError final : public kiv_support::ErrorBase {
 public:
  enum class Kind { Io, Invalid, Timeout, Package, Elf, Interrupted };

  static DriverError io(std::string operation, kiv_support::IoError source) {
    return DriverError(Kind::Io, std::move(operation), std::move(source));
  }
  static DriverError invalid(std::string text) {
    return DriverError(Kind::Invalid, std::move(text), std::monostate{});
  }
  static DriverError timeout(std::string text) {
    return DriverError(Kind::Timeout, std::move(text), std::monostate{});
  }
  // A signal asked the command to end, and it stopped at a point where the device is consistent.
  static DriverError interrupted(int signal) {
    return DriverError(Kind::Interrupted, {}, kiv_support::Interrupted(signal));
  }
  DriverError(kiv_package::PackageError error) : DriverError(Kind::Package, {}, std::move(error)) {}
  DriverError(kiv_elf::ReaderError error) : DriverError(Kind::Elf, {}, std::move(error)) {}

  Kind kind() const { return kind_; }
  // The operation of an Io error, the text of Invalid and Timeout ("" otherwise).
  const std::string& text() const { return text_; }
  // The errno of an Io error, 0 otherwise.
  int os_code() const;

  std::string message() const override;
  const kiv_support::ErrorBase* source() const override;
  // The structural form: Io { operation: "...", source: ... }, Invalid("...").
  std::string debug() const;

 private:
  // The cause an Io, Package, Elf or Interrupted error wraps.
  using Source = std::variant<std::monostate, kiv_support::IoError, kiv_package::PackageError,
                              kiv_elf::ReaderError, kiv_support::Interrupted>;
  DriverError(Kind kind, std::string text, Source source)
      : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}

  Kind kind_;
  std::string text_;
  Source source_;
};

// An Io error of `operation` with the calling thread's current errno; call it right after the
// failing system call. Calls through the Platform return their error as a value instead:
// wrap it with DriverError::io.
DriverError io_error(std::string_view operation);

}  // namespace kiv_driver
