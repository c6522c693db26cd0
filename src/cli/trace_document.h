// A profile in the Trace Event format (the JSON object form), which Perfetto UI, Chrome's
// about:tracing and speedscope open as they are. The device is one process (named by the
// command's --label, so that runs opened together are told apart), each tile one thread named
// "tile N" whose id is the physical tile, each sample one complete event.
#pragma once

#include <string_view>

#include "profile/profile.h"
#include "sink/byte_sink.h"
#include "support/error.h"
#include "support/progress.h"
#include "support/result.h"

namespace kiv_veded {

// The process name of a trace without a label.
inline constexpr std::string_view kDeviceProcessName = "KIV device";

// Streams the trace document of `report` to `sink` through a buffer of a fixed size, so the
// document is never whole in memory. Sample times are microseconds from the tile's base cycle
// at the profile's clock; with a clock of 0 one cycle is written as one microsecond. Each tile
// written is reported to `progress`. The device's process is named `process_name`.
kiv_support::Result<void, kiv_support::IoError> write_trace_document(
    const kiv_profile::ProfileReport& report, kiv_sink::ByteSink& sink,
    kiv_support::Progress& progress = kiv_support::no_progress(),
    std::string_view process_name = kDeviceProcessName);

}  // namespace kiv_veded
