// Process-wide logging set-up: the filter from KIV_LOG, the text or JSON line layout from
// KIV_LOG_FORMAT, colour unless NO_COLOR is set to a non-empty value. Lines go to standard
// output, interleaved with results.
#pragma once

#include <optional>
#include <string>

#include "support/log.h"

namespace kiv_veded {

// The variables init_tracing reads: the log filter, the line format ("json" or text), and the
// one that turns colour off when set and not empty.
inline constexpr const char* kLogVariable = "KIV_LOG";
inline constexpr const char* kLogFormatVariable = "KIV_LOG_FORMAT";
inline constexpr const char* kNoColourVariable = "NO_COLOR";

void init_tracing();

// The filter for a KIV_LOG value: unset, unparsable or not UTF-8 gives "info".
kiv_support::log::Filter filter_from(const char* value);

// "2026-03-01T09:15:02.118374Z", or nullopt when the clock cannot be read.
std::optional<std::string> utc_timestamp();

// One line of each layout, line feed included. `time` is the timestamp text.
std::string text_line(const kiv_support::log::Event& event, std::string_view time, bool colour);
std::string json_line(const kiv_support::log::Event& event, std::string_view time);

}  // namespace kiv_veded
