/*
 * Checks that every ElfError variant reports its kind, display message, debug form and optional
 * cause, and that KIV_TRY turns a failed ReaderError or IoError result into the matching ElfError
 * variant. The first test walks a table of constructed errors; the second runs two small functions
 * that each hit an early return through KIV_TRY.
 */
#include "elf/elf_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kiv_elf {
namespace {

using kiv_support::IoError;

// One expected outcome per variant: when source holds a text, the error must expose a cause with
// exactly that message, otherwise it must have no cause at all.
struct ErrorCase {
  const char* label;
  ElfError error;
  ElfError::Kind kind;
  std::string message;
  std::optional<std::string> source;  // the cause's message, or none
  std::string debug;
};

TEST(ElfErrorTest, VariantsShowTheirTextsCausesAndDebugForms) {
  const ErrorCase cases[] = {
      {"io", ElfError::io(IoError::from_errno(ENOENT)), ElfError::Kind::Io,
       "I/O error: No such file or directory (os error 2)",
       "No such file or directory (os error 2)",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {"io other", ElfError::io(IoError::other("short read")), ElfError::Kind::Io,
       "I/O error: short read", "short read", R"(Io(Other("short read")))"},
      {"object", ElfError::object(ReaderError("symbol table is out of bounds")),
       ElfError::Kind::Object, "object error: symbol table is out of bounds",
       "symbol table is out of bounds", R"(Object(ReaderError("symbol table is out of bounds")))"},
      {"tool", ElfError::tool("tamc exited with status 1"), ElfError::Kind::Tool,
       "tool failed: tamc exited with status 1", std::nullopt,
       R"(Tool("tamc exited with status 1"))"},
      {"link", ElfError::link("duplicate symbol \"a\"\n"), ElfError::Kind::Link,
       "link error: duplicate symbol \"a\"\n", std::nullopt, R"(Link("duplicate symbol \"a\"\n"))"},
  };
  for (const ErrorCase& c : cases) {
    // SCOPED_TRACE tags every failure in this pass with the case label, so a mismatch names its
    // variant.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    const kiv_support::ErrorBase* source = c.error.source();
    if (c.source) {
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source->message(), *c.source);
      // Causes are one level deep: the wrapped I/O or reader error has no cause of its own.
      EXPECT_EQ(source->source(), nullptr);
    } else {
      EXPECT_EQ(source, nullptr);
    }
  }
}

// KIV_TRY meets a failed Result whose error type is ReaderError and returns it from a function
// whose error type is ElfError, so the conversion must happen there and the return of value is
// never reached.
kiv_support::Result<int, ElfError> pass_up_reader_error() {
  KIV_TRY(
      int value,
      (kiv_support::Result<int, ReaderError>(kiv_support::err(ReaderError("not an ELF file")))));
  return value;
}

// The same early return for an IoError built from EACCES, which must become the Io variant with
// the OS text and code.
kiv_support::Result<int, ElfError> pass_up_io_error() {
  KIV_TRY(int value,
          (kiv_support::Result<int, IoError>(kiv_support::err(IoError::from_errno(EACCES)))));
  return value;
}

TEST(ElfErrorTest, LowerLayerErrorsConvertToTheirVariants) {
  const auto object = pass_up_reader_error();
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().kind(), ElfError::Kind::Object);
  EXPECT_EQ(object.error().message(), "object error: not an ELF file");

  const auto io = pass_up_io_error();
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind(), ElfError::Kind::Io);
  EXPECT_EQ(io.error().message(), "I/O error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace kiv_elf
