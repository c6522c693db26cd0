// The command line's value parsers alone: integers and addresses, NAME=VALUE forms and decimal
// numbers, with the exact error texts a usage error shows.
#include "cli/value_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv_veded {
namespace {

// Decimal, or hex after a lower-case "0x" with digits of either case; a leading '+' and leading
// zeros are taken, and "0x+10" passes too, so the sign is read after the prefix is removed.
// 4294967295 is accepted in both bases.
TEST(ParseU32, AcceptsDecimalAndLowerCaseHexPrefix) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0x4C000", 0x4C000}, {"0x4c000", 0x4C000},       {"311296", 0x4C000},        {"+7", 7},
      {"0x+10", 0x10},      {"4294967295", 0xFFFFFFFF}, {"0xffffffff", 0xFFFFFFFF}, {"007", 7}};
  for (const auto& c : cases) {
    auto parsed = parse_u32(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// Three shared messages: nothing to read ("0x" alone too), a non-digit ("0X", '-', '_', a space, a
// second '+'), and a value above 32 bits. "99999999999x" reports too large because its eleven
// digits overflow before the 'x' is reached.
TEST(ParseU32, RejectsWithTheIntegerParserMessages) {
  struct Case {
    const char* text;
    std::string_view message;
  } cases[] = {
      {"", kEmptyInteger},
      {"0x", kEmptyInteger},
      {"0X4C000", kInvalidDigit},
      {"-1", kInvalidDigit},
      {"+", kInvalidDigit},
      {"1_000", kInvalidDigit},
      {" 1", kInvalidDigit},
      {"++1", kInvalidDigit},
      {"0xg", kInvalidDigit},
      {"4294967296", kIntegerTooLarge},
      {"0x100000000", kIntegerTooLarge},
      {"99999999999x", kIntegerTooLarge},
  };
  for (const auto& c : cases) {
    auto parsed = parse_u32(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

// Split at the first '=' and the rest read by parse_u32, so "a=b=c" fails on 'b', while an empty
// name is allowed.
TEST(ParseSymbol, SplitsAtTheFirstEquals) {
  auto empty_name = parse_symbol("=0x10");
  ASSERT_TRUE(empty_name.ok());
  EXPECT_EQ(empty_name->first, "");
  EXPECT_EQ(empty_name->second, 0x10u);
  EXPECT_EQ(parse_symbol("foo").error(), "expected NAME=ADDRESS");
  EXPECT_EQ(parse_symbol("foo=0x100000000").error(), kIntegerTooLarge);
  EXPECT_EQ(parse_symbol("a=b=c").error(), kInvalidDigit);
}

// Unlike symbols, the name and the path must both be non-empty.
TEST(ParseNamedPath, PathKeepsLaterEquals) {
  auto named = parse_named_path("a=b=c");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->first, "a");
  EXPECT_EQ(named->second, "b=c");
  EXPECT_EQ(parse_named_path("ab").error(), "expected NAME=PATH");
  EXPECT_EQ(parse_named_path("=x").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("a=").error(), "expected non-empty NAME=PATH");
}

// Never fails: no '=' leaves the value absent, while "layer=" gives an empty value, so a bare name
// and an empty value stay distinct.
TEST(ParseMetadata, SplitsAtTheFirstEqualsAndKeepsAnAbsentValueApart) {
  struct Case {
    const char* text;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"layer", "layer", std::nullopt},
      {"layer=", "layer", ""},
      {"layer=3", "layer", "3"},
      {"a=b=c", "a", "b=c"},
      {"=x", "", "x"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [name, value] = parse_metadata(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// Only an optional '+', digits, and a '.' with digits on both sides; no minus even for zero, no
// exponent, special value, hex, space or comma.
TEST(ParseNonNegativeDecimal, TakesPlainDecimalsOnly) {
  struct Good {
    const char* text;
    double value;
  } good[] = {{"2", 2.0},      {"0.5", 0.5}, {"+1.25", 1.25}, {"0", 0.0},
              {"007.50", 7.5}, {"100", 100}, {"0.000", 0.0}};
  for (const auto& c : good) {
    auto parsed = parse_non_negative_decimal(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
  // Four hundred nines exceed the largest double (about 1.8e308) and report the integer overflow
  // message; a 1 four hundred places after the point underflows instead.
  const std::string huge(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  struct Bad {
    std::string text;
    std::string_view message;
  } bad[] = {
      {"", kEmptyNumber},      {"-1", kInvalidNumber},  {"-0", kInvalidNumber},
      {"1e3", kInvalidNumber}, {"inf", kInvalidNumber}, {"nan", kInvalidNumber},
      {".5", kInvalidNumber},  {"1.", kInvalidNumber},  {"1..2", kInvalidNumber},
      {"0x1", kInvalidNumber}, {" 1", kInvalidNumber},  {"1,5", kInvalidNumber},
      {"+", kInvalidNumber},   {"++1", kInvalidNumber}, {huge, kIntegerTooLarge},
  };
  for (const auto& c : bad) {
    auto parsed = parse_non_negative_decimal(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
  // Below the smallest double is still a number, and rounds to zero.
  auto below = parse_non_negative_decimal(tiny);
  ASSERT_TRUE(below.ok()) << below.error();
  EXPECT_EQ(*below, 0.0);
}

}  // namespace
}  // namespace kiv_veded
