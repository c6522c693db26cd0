// Whether a command sends a document (an OUTPUT file) to the process's standard output. Such a
// run leaves standard output to the document alone: its result line and log lines go to
// standard error instead (see output.h), so that `-o -` or `-o /dev/stdout > f` leaves a valid
// document in f.
#pragma once

#include "cli/arguments.h"

namespace kiv_veded {

// True when one of the command's OUTPUT paths is standard output: "-", a path that leads to
// descriptor 1 (/dev/stdout, /proc/self/fd/1), or the very file descriptor 1 is open on.
bool document_on_standard_output(const Command& command);

}  // namespace kiv_veded
