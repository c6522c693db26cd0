// The Zstandard sink of zstd_sink.h, written by libzstd's streaming compressor: fed the writers'
// pieces as they come, it writes what it produced to the descriptor whenever its output buffer
// fills.
#include "sink/zstd_sink.h"

#include <fmt/format.h>
#include <zstd.h>

#include <string>
#include <utility>

#include "support/file.h"

namespace kiv_sink {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::Result;

namespace {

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

Result<std::unique_ptr<CompressingSink>, IoError> start_zstd_sink(int fd) {
  auto sink = std::make_unique<ZstdSink>(fd);
  KIV_TRY_VOID(sink->start());
  return std::unique_ptr<CompressingSink>(std::move(sink));
}

}  // namespace kiv_sink
