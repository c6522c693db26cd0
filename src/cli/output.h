// Results on standard output. A result that cannot be written is an error: the command must not
// end with status 0 when its output was lost (closed pipe, full disk).
#pragma once

#include <functional>
#include <string_view>

#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

kiv_support::Result<void, kiv_support::AnyError> print_result(std::string_view text);

// Where the result line and the log lines go: standard output, unless the run sends a document
// there (document_on_stdout.h), which then stands alone on it and they go to standard error.
int report_descriptor();
void send_reports_to_standard_error();

// Runs the program's body and returns its status. An allocation that cannot be served ends the
// run like any failed command: "Error: out of memory" on standard error and status 1, never an
// abort. By the time the exception arrives its owners have been unwound, so the fixed report
// needs no memory.
int run_reporting_exhaustion(const std::function<int()>& body);

}  // namespace kiv_veded
