// The command line's value parsers. Integers are read digit by digit rather than with strtoul or
// from_chars, which accept signs, spaces or prefixes the command line must refuse, and each
// error text names the first fault in reading order.
#include "cli/value_parsers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kiv_veded {

using kiv_support::err;
using kiv_support::Result;

namespace {

constexpr std::string_view kExpectedSymbol = "expected NAME=ADDRESS";
constexpr std::string_view kExpectedPath = "expected NAME=PATH";
constexpr std::string_view kExpectedNonEmptyPath = "expected non-empty NAME=PATH";

// Digits in `base` with an optional "+"; errors in the order the digits are read, so an
// overflow before a bad digit reports the overflow.
Result<uint64_t, std::string> parse_digits(std::string_view text, unsigned base, uint64_t max) {
  if (text.empty()) return err(std::string(kEmptyInteger));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return err(std::string(kInvalidDigit));
  }
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return err(std::string(kInvalidDigit));
    }
    if (digit >= base) return err(std::string(kInvalidDigit));
    if (value > (max - digit) / base) return err(std::string(kIntegerTooLarge));
    value = value * base + digit;
  }
  return value;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<uint64_t, std::string> parse_decimal(std::string_view text, uint64_t max) {
  return parse_digits(text, 10, max);
}

Result<uint32_t, std::string> parse_u32(std::string_view text) {
  unsigned base = 10;
  if (text.substr(0, 2) == "0x") {
    text.remove_prefix(2);
    base = 16;
  }
  KIV_TRY(uint64_t value, parse_digits(text, base, UINT32_MAX));
  return static_cast<uint32_t>(value);
}

Result<std::pair<std::string, uint32_t>, std::string> parse_symbol(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return err(std::string(kExpectedSymbol));
  KIV_TRY(uint32_t address, parse_u32(text.substr(eq + 1)));
  return std::pair<std::string, uint32_t>(std::string(text.substr(0, eq)), address);
}

Result<std::pair<std::string, std::string>, std::string> parse_named_path(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return err(std::string(kExpectedPath));
  std::string_view name = text.substr(0, eq);
  std::string_view path = text.substr(eq + 1);
  if (name.empty() || path.empty()) return err(std::string(kExpectedNonEmptyPath));
  return std::pair<std::string, std::string>(std::string(name), std::string(path));
}

std::pair<std::string, std::optional<std::string>> parse_metadata(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

Result<double, std::string> parse_non_negative_decimal(std::string_view text) {
  if (text.empty()) return err(std::string(kEmptyNumber));
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  // The grammar is checked here; from_chars alone would also take "inf", "1e5" and "-0".
  size_t point = number.find('.');
  if (!all_digits(number.substr(0, point)) ||
      (point != std::string_view::npos && !all_digits(number.substr(point + 1)))) {
    return err(std::string(kInvalidNumber));
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too many digits either way: a whole part beyond the doubles, or a fraction below them.
    if (number.find_first_not_of('0') < point) return err(std::string(kIntegerTooLarge));
    return 0.0;
  }
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return err(std::string(kInvalidNumber));
  }
  return value;
}

}  // namespace kiv_veded
