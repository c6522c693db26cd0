// The sinks of export_sinks.h. zlib writes the gzip member, libzstd the Zstandard frame; both are
// fed the writers' pieces as they come and write what they produced to the descriptor whenever
// their output buffer fills.
#include "cli/export_sinks.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "support/file.h"

namespace kiv_veded {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::Result;

Result<void, IoError> FileSink::write(std::string_view bytes) {
  return kiv_support::write_all(fd_, bytes);
}

namespace {

// zlib's fastest level: the export is written once and read a few times.
class GzipSink final : public CompressingSink {
 public:
  explicit GzipSink(int fd) : fd_(fd) {}
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;
  ~GzipSink() override {
    if (started_) deflateEnd(&stream_);
  }

  Result<void, IoError> start() {
    // Window bits 15 + 16: a gzip header and trailer around the deflate stream.
    const int status =
        deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) return err(zlib_error(status));
    started_ = true;
    out_.resize(size_t{256} << 10);
    return {};
  }

  Result<void, IoError> write(std::string_view bytes) override {
    return deflate_all(bytes, Z_NO_FLUSH);
  }
  Result<void, IoError> finish() override { return deflate_all({}, Z_FINISH); }

 private:
  IoError zlib_error(int status) const {
    return IoError::other(fmt::format("gzip compression failed: {}",
                                      stream_.msg != nullptr ? stream_.msg : zError(status)));
  }

  Result<void, IoError> deflate_all(std::string_view bytes, int flush) {
    // zlib's counts are 32-bit; the writers' pieces are far smaller.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int status = deflate(&stream_, flush);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return err(zlib_error(status));
      const size_t produced = out_.size() - stream_.avail_out;
      KIV_TRY_VOID(kiv_support::write_all(fd_, {out_.data(), produced}));
      if (flush == Z_FINISH ? status == Z_STREAM_END
                            : stream_.avail_in == 0 && stream_.avail_out != 0)
        return {};
    }
  }

  int fd_;
  z_stream stream_{};
  bool started_ = false;
  std::string out_;
};

class ZstdSink final : public CompressingSink {
 public:
  explicit ZstdSink(int fd) : fd_(fd) {}
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;
  ~ZstdSink() override { ZSTD_freeCCtx(context_); }

  Result<void, IoError> start() {
    context_ = ZSTD_createCCtx();
    if (context_ == nullptr) return err(IoError::other("zstd compression failed: out of memory"));
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT},
                                           std::pair{ZSTD_c_checksumFlag, 1}}) {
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
