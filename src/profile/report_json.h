// The JSON form of a QueryReport, as the front end prints it: pretty-printed with two-space
// indentation, members in declaration order, every key always present.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "profile/query.h"

namespace kiv_profile {

// The report as one JSON document, without a trailing line feed.
std::string to_json(const QueryReport& report);
// The same text, handed to `sink` in pieces of a few tens of KiB as it is made.
void write_json(const QueryReport& report, const std::function<void(std::string_view)>& sink);

// A finite double in the shortest form that reads back as the same value: plain notation with
// a fractional part when the decimal exponent lies in [-5, 15] (0.0, 2.0, 0.00015), otherwise
// the digits with a point after the first, "e" and a signed exponent (1e+16, 2.5e-7). A value
// that is not finite is written as null.
void append_json_double(std::string& out, double value);
std::string json_double(double value);

}  // namespace kiv_profile
