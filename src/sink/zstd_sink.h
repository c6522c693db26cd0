// A document compressed as one Zstandard frame into a file descriptor, as its pieces come. The
// frame does not declare its content size (the document is never whole) and carries a content
// checksum. The sink keeps a fixed output buffer of its own, so a document of any size is
// compressed with the same memory; it is started before the first piece and finished after the
// last.
#pragma once

#include <memory>

#include "sink/byte_sink.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_sink {

kiv_support::Result<std::unique_ptr<CompressingSink>, kiv_support::IoError> start_zstd_sink(int fd);

}  // namespace kiv_sink
