// Reading exactly one Cap'n Proto message in the standard stream framing from a file
// descriptor: the segment table first, then exactly the bytes it declares, never beyond them;
// and the limits every message of this module (packages and profiles) is read under.
#pragma once

#include <capnp/common.h>
#include <capnp/message.h>
#include <kj/common.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "message/message_error.h"
#include "support/large_buffer.h"
#include "support/result.h"

namespace kiv_message {

using kiv_support::LargeBuffer;

// More segments than this are refused before anything else is read.
inline constexpr uint64_t kMaxSegments = 512;
// Structs nested deeper than this are refused.
inline constexpr unsigned kNestingLimit = 64;

// Traversal limit: the larger of Cap'n Proto's own default (8 Mi words, 64 MiB of reads) and
// four times the message's words. The conversions read every pointer once, so a message whose
// pointers are not shared stays below its own word count; the floor accepts writers that point
// many structs at one list (hundreds of tiles sharing a segment list, thousands of samples
// sharing a metadata list), while a small message whose pointers all lead to one large list, or
// to lists of zero-sized structs, is stopped after 64 MiB of reads instead of being expanded.
inline constexpr uint64_t kMinTraversalWords = uint64_t{8} << 20;
inline constexpr uint64_t kTraversalFactor = 4;

uint64_t traversal_limit_words(uint64_t message_words);

// The reader options for a message of `message_words` words: the limits above.
capnp::ReaderOptions reader_options(uint64_t message_words);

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
kiv_support::Result<SegmentTable, MessageError> read_segment_table(int fd);

// Bytes left in a regular file from its current position, or nullopt for pipes and the like.
std::optional<uint64_t> bytes_left(int fd);

struct MessageBytes {
  LargeBuffer bytes;  // segment table and segments, as in the file
  std::vector<kj::ArrayPtr<const capnp::word>> segments;  // views into `bytes`
  uint64_t words = 0;                                     // total words of all segments
};

// Framing errors, truncation and I/O failures all surface as Capnp errors.
kiv_support::Result<MessageBytes, MessageError> read_message(int fd);

}  // namespace kiv_message
