// Reading exactly one Cap'n Proto message in the standard stream framing from a file
// descriptor: the segment table first, then exactly the bytes it declares, never beyond them.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "package/package_error.h"
#include "package/page_buffer.h"
#include "support/result.h"

namespace kiv_package {

// More segments than this are refused before anything else is read.
inline constexpr uint64_t kMaxSegments = 512;

// The stream framing's segment table, read on its own: a reader can then bring in exactly the
// bytes it declares.
struct SegmentTable {
  uint64_t table_bytes = 0;     // the table itself, padded to a whole word
  std::vector<uint8_t> bytes;   // the table as read
  std::vector<uint64_t> sizes;  // words per segment
  uint64_t words = 0;           // total words of all segments

  uint64_t message_bytes() const { return table_bytes + words * 8; }
};

// Reads the segment table from `fd` and nothing after it; framing errors, truncation and I/O
// failures are Capnp errors.
kiv_support::Result<SegmentTable, PackageError> read_segment_table(int fd);

// Bytes left in a regular file from its current position, or nullopt for pipes and the like.
std::optional<uint64_t> bytes_left(int fd);

struct MessageBytes {
  PageBuffer bytes;  // segment table and segments, as in the file
  std::vector<kj::ArrayPtr<const capnp::word>> segments;  // views into `bytes`
  uint64_t words = 0;                                     // total words of all segments
};

// Framing errors, truncation and I/O failures all surface as Capnp errors.
kiv_support::Result<MessageBytes, PackageError> read_message(int fd);

}  // namespace kiv_package
