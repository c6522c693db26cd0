// A compressing sink run on the second core: the document's pieces are copied into a small ring
// of fixed batches and compressed and written by a helper thread while the writer produces the
// next ones. Compression costs more than producing the document, so writing it then takes about
// as long as compressing alone instead of the sum of both. Without a thread to spare the pieces
// go to the compressor in turn on the calling thread: the bytes written are the same either way.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sink/byte_sink.h"
#include "support/batch_queue.h"
#include "support/error.h"
#include "support/helper_thread.h"
#include "support/result.h"

namespace kiv_sink {

class PipelinedSink final : public CompressingSink {
 public:
  // `in_turns` keeps everything on the calling thread.
  explicit PipelinedSink(std::unique_ptr<CompressingSink> inner, bool in_turns = false);
  PipelinedSink(const PipelinedSink&) = delete;
  PipelinedSink& operator=(const PipelinedSink&) = delete;
  // Stops the helper, which drops what it has not written, when finish() was not reached.
  ~PipelinedSink() override;

  kiv_support::Result<void, kiv_support::IoError> write(std::string_view bytes) override;
  // Waits for the helper to write everything and the end of the stream; its first error, if any.
  kiv_support::Result<void, kiv_support::IoError> finish() override;

 private:
  void consume();
  kiv_support::Result<void, kiv_support::IoError> stop(bool abandon);

  std::unique_ptr<CompressingSink> inner_;
  kiv_support::BatchQueue<char, 4> queue_;
  // Written by the helper, read after it is joined.
  std::optional<kiv_support::IoError> failure_;
  bool abandoned_ = false;  // set before the last hand-over: drop the rest
  struct Consume {
    PipelinedSink* sink;
    void operator()() const { sink->consume(); }
  } consume_{this};
  std::optional<kiv_support::HelperThread> helper_;  // last: joined first
};

}  // namespace kiv_sink
