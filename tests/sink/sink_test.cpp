// The compressing sinks and the pipelined sink: every piece comes back in order, on one thread
// or two, and the first error of a compressor reaches the writer.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sink/byte_sink.h"
#include "sink/gzip_sink.h"
#include "sink/pipelined_sink.h"
#include "sink/zstd_sink.h"
#include "support/owned_fd.h"
#include "tests/sink/decompress.h"
#include "tests/testkit/run_process.h"

namespace {

using kiv_sink_testing::gunzip;
using kiv_sink_testing::unzstd;
using kiv_testkit::TempDir;

// The compressing sinks take a document of many pieces, some larger than their own buffers, and
// give back the same bytes: a stream that stops early or drops a piece fails here.
TEST(CompressingSinks, ManyPiecesComeBackWhole) {
  TempDir dir;
  std::mt19937 random(7);
  std::string document;
  std::vector<size_t> pieces;
  while (document.size() < (size_t{6} << 20)) {
    const size_t size = random() % 3 == 0 ? (size_t{1} << 20) : random() % 5000;
    for (size_t i = 0; i < size; ++i)
      document += random() % 4 == 0 ? static_cast<char>(random()) : "tile,op "[i % 8];
    pieces.push_back(size);
  }
  pieces.push_back(0);
  const struct {
    const char* name;
    decltype(&kiv_sink::start_gzip_sink) start;
    std::optional<bool> pipelined_in_turns;  // through a PipelinedSink, on one thread or two
  } sinks[] = {{"d.gz", kiv_sink::start_gzip_sink, std::nullopt},
               {"d.zst", kiv_sink::start_zstd_sink, std::nullopt},
               {"p.gz", kiv_sink::start_gzip_sink, false},
               {"t.gz", kiv_sink::start_gzip_sink, true},
               {"p.zst", kiv_sink::start_zstd_sink, false}};
  for (const auto& c : sinks) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    {
      kiv_support::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      auto started = c.start(fd.get());
      ASSERT_TRUE(started.ok());
      std::unique_ptr<kiv_sink::CompressingSink> sink = std::move(started).value();
      if (c.pipelined_in_turns)
        sink = std::make_unique<kiv_sink::PipelinedSink>(std::move(sink), *c.pipelined_in_turns);
      size_t at = 0;
      for (size_t size : pieces) {
        ASSERT_TRUE(sink->write(std::string_view(document).substr(at, size)).ok());
        at += size;
      }
      ASSERT_TRUE(sink->finish().ok());
    }
    const std::string back =
        std::string_view(c.name).ends_with(".gz") ? gunzip(path) : unzstd(path).text;
    EXPECT_EQ(back.size(), document.size());
    EXPECT_TRUE(back == document);
  }
}

// Takes pieces until its write number `fail_write` (from 0) fails, or until its finish fails.
class FailingSink final : public kiv_sink::CompressingSink {
 public:
  FailingSink(size_t fail_write, bool fail_finish, std::string& received)
      : fail_write_(fail_write), fail_finish_(fail_finish), received_(received) {}
  kiv_support::Result<void, kiv_support::IoError> write(std::string_view bytes) override {
    if (writes_++ == fail_write_) return kiv_support::err(kiv_support::IoError::from_errno(ENOSPC));
    received_.append(bytes);
    return {};
  }
  kiv_support::Result<void, kiv_support::IoError> finish() override {
    if (fail_finish_) return kiv_support::err(kiv_support::IoError::from_errno(EFBIG));
    received_ += "<end>";
    return {};
  }

 private:
  size_t fail_write_;
  bool fail_finish_;
  size_t writes_ = 0;
  std::string& received_;
};

// The compressor's first error reaches the writer, from write() or from finish(), on one thread
// or two, and nothing is passed on after it; the sink never waits forever.
TEST(PipelinedSink, FirstErrorReachesTheWriterAndStopsTheStream) {
  const size_t kPieces = 12;
  const std::string piece(size_t{1} << 20, 'x');
  const struct {
    size_t fail_write;
    bool fail_finish;
    std::optional<int> error;
    size_t pieces_passed;
  } cases[] = {{0, false, ENOSPC, 0},
               {7, false, ENOSPC, 7},
               {kPieces - 1, false, ENOSPC, kPieces - 1},
               {SIZE_MAX, true, EFBIG, kPieces},
               {SIZE_MAX, false, std::nullopt, kPieces}};
  for (const bool in_turns : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "in turns " << in_turns << ", write " << c.fail_write
                                      << " or finish " << c.fail_finish << " fails");
      std::string received;
      kiv_sink::PipelinedSink sink(
          std::make_unique<FailingSink>(c.fail_write, c.fail_finish, received), in_turns);
      std::optional<int> error;
      for (size_t i = 0; i < kPieces && !error; ++i) {
        auto written = sink.write(piece);
        if (!written) error = written.error().os_code();
      }
      if (!error) {
        auto finished = sink.finish();
        if (!finished) error = finished.error().os_code();
      }
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(received.size(), c.pieces_passed * piece.size() + (c.error ? 0 : 5));
    }
  }
}

// A writer that stops early (its own error) leaves the sink to stop the helper on destruction.
TEST(PipelinedSink, AbandonedStreamEndsWithoutItsEnd) {
  std::string received;
  {
    kiv_sink::PipelinedSink sink(std::make_unique<FailingSink>(SIZE_MAX, false, received));
    ASSERT_TRUE(sink.write("some bytes").ok());
  }
  EXPECT_EQ(received, "some bytes");
}

}  // namespace
