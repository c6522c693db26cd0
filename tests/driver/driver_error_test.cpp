/*
 * Checks the three kinds of driver error — I/O with an OS cause, invalid device data, and timeout
 * — for their kind, bare text, prefixed message, debug form, source, and OS code. It also checks
 * that an I/O error built from errno owns its operation text once the source string is gone.
 */
#include "driver/driver_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kiv_driver {
namespace {

TEST(DriverError, KindsTextsAndCauses) {
  struct Case {
    DriverError error;
    DriverError::Kind kind;
    std::string text, message, debug;
    bool has_source;
  };
  const Case cases[] = {
      {DriverError::io("map the configuration window", kiv_support::IoError::from_errno(ENOMEM)),
       DriverError::Kind::Io, "map the configuration window",
       "map the configuration window: Cannot allocate memory (os error 12)",
       "Io { operation: \"map the configuration window\", source: Cannot allocate memory (os "
       "error 12) }",
       true},
      {DriverError::invalid("MCU reset answer 0x1"), DriverError::Kind::Invalid,
       "MCU reset answer 0x1", "invalid device data: MCU reset answer 0x1",
       "Invalid(\"MCU reset answer 0x1\")", false},
      {DriverError::timeout("mark 0x5"), DriverError::Kind::Timeout, "mark 0x5",
       "device timeout: mark 0x5", "Timeout(\"mark 0x5\")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source() != nullptr, c.has_source) << c.message;
  }
  // Only the I/O error carries an OS code; the others report 0.
  EXPECT_EQ(cases[0].error.os_code(), ENOMEM);
  EXPECT_EQ(cases[1].error.os_code(), 0);
}

// The operation text is owned: an error made from a built string outlives that string.
TEST(DriverError, OperationBuiltAtRunTimeOutlivesItsSource) {
  auto make = [] {
    std::string operation = "attach host page " + std::to_string(17);
    // io_error takes its OS cause from errno at the call, so errno is set just before it.
    errno = EBUSY;
    return io_error(operation);
  };
  // The operation string was destroyed when the lambda returned, so the message relies on the
  // error's own copy.
  const DriverError error = make();
  EXPECT_EQ(error.kind(), DriverError::Kind::Io);
  EXPECT_EQ(error.message(), "attach host page 17: Device or resource busy (os error 16)");
}

}  // namespace
}  // namespace kiv_driver
