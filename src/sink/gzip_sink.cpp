// The gzip sink of gzip_sink.h, written by ISA-L's igzip: fed the writers' pieces as they come,
// it writes what it produced to the descriptor whenever its output buffer fills.
#include "sink/gzip_sink.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include <vector>

#include "support/file.h"

namespace kiv_sink {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::Result;

namespace {

// ISA-L's igzip at level 1: one gzip member, about three times as fast as zlib's fastest level
// and no larger on the export's documents, so a .gz costs little more than the plain document.
// (libdeflate is as fast but compresses whole buffers only: a stream of its members is a
// multi-member gzip file, which speedscope's inflate reads only the first member of.)
class GzipSink final : public CompressingSink {
 public:
  explicit GzipSink(int fd) : fd_(fd) {}
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  Result<void, IoError> start() {
    isal_deflate_init(&stream_);
    stream_.gzip_flag = IGZIP_GZIP;
    stream_.level = 1;
    level_buffer_.resize(ISAL_DEF_LVL1_DEFAULT);
    stream_.level_buf = level_buffer_.data();
    stream_.level_buf_size = static_cast<uint32_t>(level_buffer_.size());
    out_.resize(size_t{256} << 10);
    return {};
  }

  Result<void, IoError> write(std::string_view bytes) override { return deflate_all(bytes, false); }
  Result<void, IoError> finish() override { return deflate_all({}, true); }

 private:
  Result<void, IoError> deflate_all(std::string_view bytes, bool end) {
    // The counts are 32-bit; the writers' pieces are far smaller.
    stream_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uint32_t>(bytes.size());
    stream_.end_of_stream = end ? 1 : 0;
    stream_.flush = NO_FLUSH;
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uint32_t>(out_.size());
      const int status = isal_deflate(&stream_);
      if (status != COMP_OK)
        return err(IoError::other(fmt::format("gzip compression failed: error {}", status)));
      KIV_TRY_VOID(kiv_support::write_all(
          fd_, {reinterpret_cast<const char*>(out_.data()), out_.size() - stream_.avail_out}));
      // Without the end, done when the input is taken and the output had room; with it, when
      // the trailer is out.
      if (end ? stream_.internal_state.state == ZSTATE_END
              : stream_.avail_in == 0 && stream_.avail_out != 0)
        return {};
    }
  }

  int fd_;
  isal_zstream stream_{};
  std::vector<uint8_t> level_buffer_;
  std::vector<uint8_t> out_;
};

}  // namespace

Result<std::unique_ptr<CompressingSink>, IoError> start_gzip_sink(int fd) {
  auto sink = std::make_unique<GzipSink>(fd);
  KIV_TRY_VOID(sink->start());
  return std::unique_ptr<CompressingSink>(std::move(sink));
}

}  // namespace kiv_sink
