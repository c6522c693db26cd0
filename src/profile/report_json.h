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

}  // namespace kiv_profile
