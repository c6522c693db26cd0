// Reading exactly one Cap'n Proto message in the standard stream framing from a file
// descriptor: the segment table first, then exactly the bytes it declares, never beyond them.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <vector>

#include "package/package_error.h"
#include "package/page_buffer.h"
#include "support/result.h"

namespace kiv_package {

// More segments than this are refused before anything else is read.
inline constexpr uint64_t kMaxSegments = 512;

struct MessageBytes {
  PageBuffer bytes;  // segment table and segments, as in the file
  std::vector<kj::ArrayPtr<const capnp::word>> segments;  // views into `bytes`
  uint64_t words = 0;                                     // total words of all segments
};

// Framing errors, truncation and I/O failures all surface as Capnp errors.
kiv_support::Result<MessageBytes, PackageError> read_message(int fd);

}  // namespace kiv_package
