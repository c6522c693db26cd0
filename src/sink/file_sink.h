// The plain sink: a document's bytes written to a file descriptor as they are.
#pragma once

#include <string_view>

#include "sink/byte_sink.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_sink {

class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  kiv_support::Result<void, kiv_support::IoError> write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace kiv_sink
