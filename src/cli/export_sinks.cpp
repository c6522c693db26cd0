// The sinks of export_sinks.h. ISA-L writes the gzip member, libzstd the Zstandard frame; both are
// fed the writers' pieces as they come and write what they produced to the descriptor whenever
// their output buffer fills.
#include "cli/export_sinks.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <vector>

#include "support/file.h"

namespace kiv_veded {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::Result;

Result<void, IoError> FileSink::write(std::string_view bytes) {
  return kiv_support::write_all(fd_, bytes);
}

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

// Level 1: on the export's documents it is both faster and smaller than the default level 3
// (the table of 2.94 M samples: 62 MiB against 68 MiB, in a third of the time).
class ZstdSink final : public CompressingSink {
 public:
  explicit ZstdSink(int fd) : fd_(fd) {}
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;
  ~ZstdSink() override { ZSTD_freeCCtx(context_); }

  Result<void, IoError> start() {
    context_ = ZSTD_createCCtx();
    if (context_ == nullptr) return err(IoError::other("zstd compression failed: out of memory"));
    for (const auto& [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, 1}, std::pair{ZSTD_c_checksumFlag, 1}}) {
      const size_t status = ZSTD_CCtx_setParameter(context_, parameter, value);
      if (ZSTD_isError(status)) return err(zstd_error(status));
    }
    out_.resize(ZSTD_CStreamOutSize());
    return {};
  }

  Result<void, IoError> write(std::string_view bytes) override {
    return compress_all(bytes, ZSTD_e_continue);
  }
  Result<void, IoError> finish() override { return compress_all({}, ZSTD_e_end); }

 private:
  static IoError zstd_error(size_t status) {
    return IoError::other(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(status)));
  }

  // Without a pledged size, the frame header leaves the content size out.
  Result<void, IoError> compress_all(std::string_view bytes, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t left = ZSTD_compressStream2(context_, &out, &in, mode);
      if (ZSTD_isError(left)) return err(zstd_error(left));
      KIV_TRY_VOID(kiv_support::write_all(fd_, {out_.data(), out.pos}));
      // ZSTD_e_end is done when nothing is left to flush; ZSTD_e_continue when the input is
      // consumed (it keeps what it has not compressed yet for the next call).
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return {};
    }
  }

  int fd_;
  ZSTD_CCtx* context_ = nullptr;
  std::string out_;
};

}  // namespace

Result<std::unique_ptr<CompressingSink>, IoError> start_gzip_sink(int fd) {
  auto sink = std::make_unique<GzipSink>(fd);
  KIV_TRY_VOID(sink->start());
  return std::unique_ptr<CompressingSink>(std::move(sink));
}

Result<std::unique_ptr<CompressingSink>, IoError> start_zstd_sink(int fd) {
  auto sink = std::make_unique<ZstdSink>(fd);
  KIV_TRY_VOID(sink->start());
  return std::unique_ptr<CompressingSink>(std::move(sink));
}

}  // namespace kiv_veded
