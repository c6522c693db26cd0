// The PipelinedSink of pipelined_sink.h. An empty batch ends the stream: write() never hands one
// over, so the helper can tell the end from a piece.
#include "sink/pipelined_sink.h"

#include <algorithm>
#include <cstring>

#include "sink/sink_buffer.h"

namespace kiv_sink {

using kiv_support::err;
using kiv_support::IoError;
using kiv_support::Result;

PipelinedSink::PipelinedSink(std::unique_ptr<CompressingSink> inner, bool in_turns)
    : inner_(std::move(inner)),
      queue_(kSinkBufferSize),
      helper_(in_turns ? std::nullopt : kiv_support::HelperThread::start(consume_)) {}

PipelinedSink::~PipelinedSink() {
  if (!helper_) return;
  try {
    (void)stop(true);
  } catch (...) {
    // What the helper threw matters only to a finish() that was not reached.
  }
}

void PipelinedSink::consume() {
  for (;;) {
    const std::span<const char> batch = queue_.consuming();
    if (batch.empty()) {
      if (!abandoned_ && !failure_) {
        auto finished = inner_->finish();
        if (!finished) failure_ = std::move(finished).error();
      }
      queue_.consumed();
      return;
    }
    // After a failure the batches already handed over are dropped.
    auto written = failure_ ? Result<void, IoError>() : inner_->write({batch.data(), batch.size()});
    queue_.consumed();
    if (!written) {
      // The writer's next hand-over fails and it stops; its last one (the end) still comes.
      failure_ = std::move(written).error();
      queue_.cancel();
    }
  }
}

Result<void, IoError> PipelinedSink::write(std::string_view bytes) {
  if (!helper_) return inner_->write(bytes);
  while (!bytes.empty()) {
    const std::span<char> batch = queue_.producing();
    const size_t size = std::min(batch.size(), bytes.size());
    std::memcpy(batch.data(), bytes.data(), size);
    bytes.remove_prefix(size);
    if (!queue_.hand_over(size)) return stop(true);
  }
  return {};
}

Result<void, IoError> PipelinedSink::finish() {
  if (!helper_) return inner_->finish();
  return stop(false);
}

Result<void, IoError> PipelinedSink::stop(bool abandon) {
  abandoned_ = abandon;
  (void)queue_.hand_over(0);
  helper_->join();
  helper_.reset();
  if (failure_) return err(std::move(*failure_));
  if (abandon) return err(IoError::other("the compressed output was abandoned"));
  return {};
}

}  // namespace kiv_sink
