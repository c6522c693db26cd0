/*
 * Checks the text error_report builds from an error and its chain of causes. A message alone
 * stands by itself. One cause goes under "Caused by:" indented four spaces. Several causes are
 * numbered from 0 with right-aligned indices, and the later lines of a multi-line cause line up
 * with the text after its number. The file also checks how IoError shows an errno value and a
 * plain message.
 */
#include "support/report.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/error.h"

namespace kiv_support {
namespace {

TEST(ErrorReport, NoCauseIsTheMessageAlone) {
  EXPECT_EQ(error_report(MessageError("package-inspect failed")), "package-inspect failed");
}

TEST(ErrorReport, OneCauseIsIndentedFourSpaces) {
  ContextError e("read missing.o", IoError::from_errno(ENOENT));
  EXPECT_EQ(error_report(e),
            "read missing.o\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(ErrorReport, SeveralCausesAreNumberedInWidthFive) {
  ContextError inner("middle", MessageError("root"));
  ContextError outer("outer", inner);
  EXPECT_EQ(error_report(outer), "outer\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(ErrorReport, MultiLineCausesKeepTheirIndent) {
  EXPECT_EQ(error_report(ContextError("outer", MessageError("first\nsecond"))),
            "outer\n\nCaused by:\n    first\n    second");
  ContextError two("outer", ContextError("a\nb", MessageError("c")));
  EXPECT_EQ(error_report(two), "outer\n\nCaused by:\n    0: a\n       b\n    1: c");
}

// Ten contexts around the root, wrapped once more by "top", give eleven causes numbered 0 to 10;
// single-digit indices take one more leading space than "10", so the colons stay in one column.
TEST(ErrorReport, ElevenCausesStayRightAligned) {
  AnyError chain = MessageError("root");
  for (int i = 0; i < 10; ++i) chain = with_context("level", chain);
  ContextError top("top", chain);
  std::string report = error_report(top);
  EXPECT_NE(report.find("\n    9: level\n   10: root"), std::string::npos) << report;
}

TEST(IoError, DisplaysSystemTextAndNumber) {
  EXPECT_EQ(IoError::from_errno(EACCES).message(), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::other("Destination buffer is too small").message(),
            "Destination buffer is too small");
}

}  // namespace
}  // namespace kiv_support
