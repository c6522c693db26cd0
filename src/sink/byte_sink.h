// Where a document's bytes go: the interface its writers hand their pieces to, in order. A
// compressing sink also has an end to write after the last piece.
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/result.h"

namespace kiv_sink {

// Takes the document in pieces, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual kiv_support::Result<void, kiv_support::IoError> write(std::string_view bytes) = 0;
};

// A sink that compresses into a file descriptor; finish() writes the end of the stream.
class CompressingSink : public ByteSink {
 public:
  virtual kiv_support::Result<void, kiv_support::IoError> finish() = 0;
};

}  // namespace kiv_sink
