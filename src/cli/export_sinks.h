// Where profile-export's documents go: a file descriptor as they are, gzip-compressed or as one
// Zstandard frame. The writers hand the bytes over in bounded pieces; each compressing sink keeps
// a fixed output buffer of its own, so a document of any size is compressed with the same
// memory. A compressing sink is started before the first piece and finished after the last.
#pragma once

#include <memory>
#include <string>

#include "cli/profile_export.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_veded {

// The document's bytes straight to a file descriptor.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  kiv_support::Result<void, kiv_support::IoError> write(std::string_view bytes) override;

 private:
  int fd_;
};

// A sink that compresses into a file descriptor; finish() writes the end of the stream.
class CompressingSink : public ByteSink {
 public:
  virtual kiv_support::Result<void, kiv_support::IoError> finish() = 0;
};

// One gzip member.
kiv_support::Result<std::unique_ptr<CompressingSink>, kiv_support::IoError> start_gzip_sink(int fd);

// One Zstandard frame whose content size is not declared (the document is never whole), with a
// content checksum.
kiv_support::Result<std::unique_ptr<CompressingSink>, kiv_support::IoError> start_zstd_sink(int fd);

}  // namespace kiv_veded
