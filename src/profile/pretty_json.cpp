// The number form of the pretty writer's doubles (pretty_json.h): C++'s shortest round-trip
// digits, laid out as the reports write them rather than as to_chars does.
#include "profile/pretty_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kiv_profile {

void append_json_double(std::string& out, double value) {
  // The report's doubles are finite by construction; JSON has no other spelling for the rest.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)dd.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t i = 0;
  if (text[i] == '-') {
    out += '-';
    ++i;
  }
  const size_t e_at = text.find('e', i);
  std::string digits;
  for (size_t k = i; k < e_at; ++k)
    if (text[k] != '.') digits += text[k];
  const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const size_t integer_digits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
}

std::string json_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

}  // namespace kiv_profile
