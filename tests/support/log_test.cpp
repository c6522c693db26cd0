/*
 * Checks the log filter's parsing and the event macro: a comma-separated list of a default level
 * and target=level pairs decides which events pass, and an event below the filter is skipped
 * before its field expressions are evaluated.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include "tests/testkit/log_recorder.h"

namespace kiv_support::log {
namespace {

// A named target's level wins over the default in either order, a bare target passes every level
// for it, other targets pass nothing without a default, a target does not cover a longer name that
// begins with it, and level names ignore case.
TEST(Filter, DirectivesSetLevelsPerTarget) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {"info", Level::Info, "kiv_elf", true},
      {"info", Level::Debug, "kiv_elf", false},
      {"info,kiv_driver=trace", Level::Trace, "kiv_driver", true},
      {"info,kiv_driver=trace", Level::Debug, "kiv_elf", false},
      {"kiv_driver=trace", Level::Error, "kiv_elf", false},
      {"kiv_driver=warn,debug", Level::Info, "kiv_driver", false},
      {"kiv_driver=warn,debug", Level::Debug, "kiv_package", true},
      {"off", Level::Error, "kiv_veded", false},
      {"DEBUG", Level::Debug, "kiv_veded", true},
      {"kiv_driver", Level::Trace, "kiv_driver", true},
      {"kiv=trace", Level::Trace, "kiv_driver", false},
      {"error, kiv_elf=debug ,", Level::Debug, "kiv_elf", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.directives << " " << c.target;
  }
}

TEST(Filter, UnparsableTextIsRejected) {
  for (const char* bad : {"", "verbose=", "=info", "kiv_elf=loud", "info,kiv elf=debug", ","}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

// count() runs only for the event that passes, so built ends at 1; text fields come back quoted
// and shown fields as given.
TEST(Facade, DisabledEventsBuildNoFields) {
  ScopedRecorder recorder(LevelFilter::Info);
  int built = 0;
  auto count = [&] {
    ++built;
    return uint64_t{1};
  };
  KIV_LOG_EVENT(Level::Debug, "kiv_elf", "hidden", u("n", count()));
  KIV_LOG_EVENT(Level::Info, "kiv_elf", "shown", u("n", count()), text("path", "/dev/kiv0"),
                shown("entry", "0x4c000"), b("ok", true), i("delta", -3));
  EXPECT_EQ(built, 1);
  ASSERT_EQ(recorder.events().size(), 1u);
  const RecordedEvent& e = recorder.events()[0];
  EXPECT_EQ(e.target, "kiv_elf");
  EXPECT_EQ(e.message, "shown");
  EXPECT_EQ(e.field("n"), "1");
  EXPECT_EQ(e.field("path"), "\"/dev/kiv0\"");
  EXPECT_EQ(e.field("entry"), "0x4c000");
  EXPECT_EQ(e.field("ok"), "true");
  EXPECT_EQ(e.field("delta"), "-3");
}

TEST(Facade, NothingPassesWithoutASink) {
  uninstall();
  EXPECT_FALSE(enabled(Level::Error, "kiv_veded"));
}

}  // namespace
}  // namespace kiv_support::log
