// Whether a host call's slices share page bytes: the simulated device streams such a call.
#pragma once

#include "package/application.h"

namespace kiv_sim {

// True when two of the call's slices (inputs and outputs together) lie on the same page and
// their byte ranges [page_offset, page_offset + size) overlap; an empty slice overlaps a slice
// that holds its offset strictly inside. Ends saturate at 2^64 - 1. O(n log n) in the slices.
bool shares_page_bytes(const kiv_package::HostCall& call);

}  // namespace kiv_sim
