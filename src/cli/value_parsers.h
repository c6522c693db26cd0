// The value parsers of the command line: each turns one argument's text into its typed value or
// an error text, which the usage error shows after the argument's usage form. They know nothing
// of the parser library, so that tests and tools can call them alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace kiv_veded {

// The integer parser's messages.
inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";
// The decimal number parser's messages (its overflow reads as the integer parser's).
inline constexpr std::string_view kEmptyNumber = "cannot parse number from empty string";
inline constexpr std::string_view kInvalidNumber = "invalid decimal number";

// Decimal digits with an optional leading "+", at most `max`.
kiv_support::Result<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max);
// "0x" (lower-case x) selects base 16, otherwise base 10; one "+" may precede the digits.
kiv_support::Result<uint32_t, std::string> parse_u32(std::string_view text);
// NAME=ADDRESS, split at the first "="; the name may be empty.
kiv_support::Result<std::pair<std::string, uint32_t>, std::string> parse_symbol(
    std::string_view text);
// NAME=PATH, split at the first "="; neither side may be empty.
kiv_support::Result<std::pair<std::string, std::string>, std::string> parse_named_path(
    std::string_view text);
// NAME or NAME=VALUE, split at the first "="; without one there is no value.
std::pair<std::string, std::optional<std::string>> parse_metadata(std::string_view text);
// A non-negative finite number written in decimal: digits with an optional "+" before them and
// an optional fraction ("2", "0.5", "+1.25"); no exponent, no "inf" or "nan".
kiv_support::Result<double, std::string> parse_non_negative_decimal(std::string_view text);

}  // namespace kiv_veded
