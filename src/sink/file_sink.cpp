// The FileSink of file_sink.h: every piece written whole (write_all retries short writes and
// EINTR).
#include "sink/file_sink.h"

#include "support/file.h"

namespace kiv_sink {

kiv_support::Result<void, kiv_support::IoError> FileSink::write(std::string_view bytes) {
  return kiv_support::write_all(fd_, bytes);
}

}  // namespace kiv_sink
