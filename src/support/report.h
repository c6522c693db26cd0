// The error report printed on standard error when a subcommand fails.
#pragma once

#include <string>

#include "support/error.h"

namespace kiv_support {

// The outermost message, then "\n\nCaused by:" and one line per cause: four spaces of indent
// for a single cause, "    0: " style numbering (width 5) for two or more. Continuation lines of
// a multi-line cause are indented to stay under its text. No trailing line feed.
std::string error_report(const ErrorBase& error);

inline constexpr const char* kBacktraceVariable = "KIV_BACKTRACE";
// KIV_BACKTRACE set (and not "0") appends "\n\nVeded backtrace:\n" and the frames captured at the
// call.
std::string backtrace_section();

}  // namespace kiv_support
