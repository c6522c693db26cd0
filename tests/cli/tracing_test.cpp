/*
 * Checks how one log event becomes a line: text_line lays out timestamp, level padded to five,
 * message and key=value fields, adding ANSI colour sequences when asked, and json_line writes the
 * same event as one JSON object. Events are built from the log::Field helpers and formatted
 * against a fixed timestamp, so every expected string is exact; utc_timestamp is only matched
 * against a pattern. filter_from turns a filter text such as "info,kiv_driver=trace" into a
 * log::Filter queried by level and target.
 */
#include "cli/tracing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace kiv_veded {
namespace {

namespace log = kiv_support::log;

constexpr std::string_view kTime = "2026-03-01T09:15:02.118374Z";

// Text fields are quoted, with '"' and newline escaped by backslashes; shown fields print bare; u,
// i and b print as decimal and true/false. The two spaces before INFO come from padding the level
// to five.
TEST(TextLine, PlainLayout) {
  log::Field fields[] = {log::text("path", "/dev/kiv0"),
                         log::shown("shown", "/dev/kiv0"),
                         log::u("count", 3),
                         log::b("ok", false),
                         log::i("delta", -2),
                         log::text("quote", "say \"hi\"\n")};
  log::Event event{log::Level::Info, "kiv_driver", "opening KIV device", fields};
  EXPECT_EQ(text_line(event, kTime, false),
            "2026-03-01T09:15:02.118374Z  INFO opening KIV device path=\"/dev/kiv0\" "
            "shown=/dev/kiv0 count=3 ok=false delta=-2 quote=\"say \\\"hi\\\"\\n\"\n");
  // With no fields the message ends the line, with no trailing space.
  log::Event bare{log::Level::Info, "kiv_veded", "command completed", {}};
  EXPECT_EQ(text_line(bare, kTime, false), "2026-03-01T09:15:02.118374Z  INFO command completed\n");
}

// In colour the timestamp is dimmed and the level wrapped in its own sequence, each followed by a
// reset; the message stays plain.
TEST(TextLine, LevelsArePaddedToFive) {
  struct Case {
    log::Level level;
    std::string_view shown;
    std::string_view colour;
  } cases[] = {{log::Level::Trace, "TRACE", "\x1b[35m"},
               {log::Level::Debug, "DEBUG", "\x1b[34m"},
               {log::Level::Info, " INFO", "\x1b[32m"},
               {log::Level::Warn, " WARN", "\x1b[33m"},
               {log::Level::Error, "ERROR", "\x1b[31m"}};
  for (const auto& c : cases) {
    log::Event event{c.level, "kiv_veded", "m", {}};
    EXPECT_EQ(text_line(event, kTime, false),
              std::string(kTime) + " " + std::string(c.shown) + " m\n");
    EXPECT_EQ(text_line(event, kTime, true), "\x1b[2m" + std::string(kTime) + "\x1b[0m " +
                                                 std::string(c.colour) + std::string(c.shown) +
                                                 "\x1b[0m m\n");
  }
}

// A coloured field has an italic name and a dimmed '=', each reset separately, while the value is
// plain.
TEST(TextLine, ColouredFieldsAreItalicWithDimmedEquals) {
  log::Field fields[] = {log::u("tiles", 4)};
  log::Event event{log::Level::Warn, "kiv_driver", "m", fields};
  EXPECT_EQ(text_line(event, kTime, true),
            "\x1b[2m2026-03-01T09:15:02.118374Z\x1b[0m \x1b[33m WARN\x1b[0m m "
            "\x1b[3mtiles\x1b[0m\x1b[2m=\x1b[0m4\n");
}

// Display-form values come from input (a package's compiler text, a path) and log lines share
// standard output with results: a control character must not start a line of its own, nor move
// the cursor over one. Text fields were already quoted; display values are escaped in place.
TEST(TextLine, ControlCharactersInDisplayValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"kiv\ntiles=64 load=PASS", "kiv\\ntiles=64 load=PASS"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Kfake", "\\u{1b}[2Kfake"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f c1\xc2\x85 end", "del\\u{7f} c1\\u{85} end"},
      {"plain \"q\" \\ \xc3\xa9 \xff", "plain \"q\" \\ \xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    log::Field fields[] = {log::shown("compiler", c.value)};
    log::Event event{log::Level::Info, "kiv_package", "application package read", fields};
    for (bool colour : {false, true}) {
      const std::string line = text_line(event, kTime, colour);
      // The terminating newline must be the only one, and no carriage return may remain, in either
      // colour mode.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << c.shown;
      EXPECT_EQ(line.find('\r'), std::string::npos) << c.shown;
      if (!colour) {
        EXPECT_EQ(line, std::string(kTime) + "  INFO application package read compiler=" + c.shown +
                            "\n");
      }
    }
  }
}

// The order is timestamp, level, fields, with message first inside fields; numbers and booleans
// stay typed, shown values become strings. Parsing the line back checks that the escaping gives
// valid JSON.
TEST(JsonLine, MembersInOrderWithTypedFields) {
  log::Field fields[] = {log::u("count", 3), log::i("delta", -2), log::b("ok", true),
                         log::text("name", "a\"b"), log::shown("entry", "0x4c000")};
  log::Event event{log::Level::Debug, "kiv_elf", "tile image linked", fields};
  std::string line = json_line(event, kTime);
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-03-01T09:15:02.118374Z\",\"level\":\"DEBUG\",\"fields\":{"
            "\"message\":\"tile image linked\",\"count\":3,\"delta\":-2,\"ok\":true,"
            "\"name\":\"a\\\"b\",\"entry\":\"0x4c000\"}}\n");
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["fields"]["name"], "a\"b");
}

TEST(Timestamp, MicrosecondUtcForm) {
  auto time = utc_timestamp();
  ASSERT_TRUE(time.has_value());
  EXPECT_TRUE(std::regex_match(*time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << *time;
}

// A missing, empty or malformed text, invalid UTF-8 included, yields info for every target; "off"
// silences even errors, and a target directive lifts that target above the default.
TEST(FilterFrom, FallsBackToInfo) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "nonsense=", "a=b=c", "\xff"}) {
    log::Filter filter = filter_from(value);
    EXPECT_TRUE(filter.enabled(log::Level::Info, "kiv_veded"));
    EXPECT_FALSE(filter.enabled(log::Level::Debug, "kiv_veded"));
  }
  EXPECT_FALSE(filter_from("off").enabled(log::Level::Error, "kiv_veded"));
  EXPECT_TRUE(filter_from("info,kiv_driver=trace").enabled(log::Level::Trace, "kiv_driver"));
}

}  // namespace
}  // namespace kiv_veded
