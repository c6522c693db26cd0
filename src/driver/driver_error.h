// DriverError: what any operation on the device can fail with.
#pragma once

#include <string>
#include <variant>

#include "elf/elf_reader.h"
#include "package/package_error.h"
#include "support/error.h"

namespace kiv_driver {

class DriverError final : public kiv_support::ErrorBase {
 public:
  enum class Kind { Io, Invalid, Timeout, Package, Elf };

  static DriverError io(const char* operation, kiv_support::IoError source) {
    return DriverError(Payload(std::in_place_index<0>, IoFailure{operation, std::move(source)}));
  }
  static DriverError invalid(std::string text) {
    return DriverError(Payload(std::in_place_index<1>, std::move(text)));
  }
  static DriverError timeout(std::string text) {
    return DriverError(Payload(std::in_place_index<2>, std::move(text)));
  }
  DriverError(kiv_package::PackageError error)
      : payload_(std::in_place_index<3>, std::move(error)) {}
  DriverError(kiv_elf::ReaderError error) : payload_(std::in_place_index<4>, std::move(error)) {}

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // The operation of an Io error, the text of Invalid and Timeout ("" otherwise).
  std::string text() const;
  // The errno of an Io error, 0 otherwise.
  int os_code() const;

  std::string message() const override;
  const kiv_support::ErrorBase* source() const override;
  // The structural form: Io { operation: "...", source: ... }, Invalid("...").
  std::string debug() const;

 private:
  struct IoFailure {
    const char* operation;
    kiv_support::IoError source;
  };
  using Payload = std::variant<IoFailure, std::string, std::string, kiv_package::PackageError,
                               kiv_elf::ReaderError>;
  explicit DriverError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

// An Io error of `operation` with the calling thread's current errno; call it right after the
// failing system call.
DriverError io_error(const char* operation);

}  // namespace kiv_driver
