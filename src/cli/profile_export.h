// What profile-export writes, for code that writes a document without running the command: the
// trace document and the samples table, each streamed to a byte sink (sink/byte_sink.h), whose
// interface this header also names in the front end's namespace.
#pragma once

#include "cli/profile_csv.h"
#include "cli/trace_document.h"
#include "sink/byte_sink.h"

namespace kiv_veded {

using kiv_sink::ByteSink;

}  // namespace kiv_veded
