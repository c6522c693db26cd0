// ProfileReport::read: one profile message to the compact in-memory ProfileReport.
//
// A regular file's message is mapped in place (mapped_message.h): its segment table is read
// first, then exactly the bytes it declares are mapped, never what follows them, and a file cut
// short while it is read is a framing error rather than a SIGBUS. Other inputs (pipes) are read
// with read_message. The message is walked once, by a second thread, while the calling thread
// puts every text and metadata list into the report's pool (one checked copy of each distinct
// value, see profile_pool.h) and appends the samples to one array on huge pages (the walk and
// hand-off are profile_walk.cpp's, the array sample_array.h's), so the message itself is
// released when read returns.
//
// Limits are those of packages (reader_options in message_input.h): nesting 64, at most 512
// segments, and a traversal limit that lets samples share lists but refuses a small crafted
// message whose pointers all lead to one large list instead of expanding it into a huge model.
#include <capnp/message.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "message/mapped_message.h"
#include "message/message_input.h"
#include "message/message_root.h"
#include "profile/profile.h"
#include "profile/profile_pool.h"
#include "profile/profile_walk.h"
#include "profile/schema/profile.capnp.h"
#include "support/large_buffer.h"
#include "support/owned_fd.h"

namespace kiv_profile {

using kiv_message::CapnpError;
using kiv_message::MappedMessage;
using kiv_message::MessageBytes;
using kiv_message::MessageGuard;
using kiv_message::read_message;
using kiv_message::with_root;
using kiv_support::err;

namespace {

namespace wire = profile_wire;

struct Storage {
  LargeBuffer samples;
  std::shared_ptr<ProfilePool> pool;
};

// After the framing: the version check, then tiles, samples and steps in file order. The
// reader's traversal limit bounds the number of samples; a message of `words` words written by
// a profiler holds at most half as many (each sample takes its cycle readings and a step).
kiv_support::Result<void, MessageError> convert(wire::Profile::Reader root,
                                                const capnp::ReaderOptions& options, size_t words,
                                                ReadOptions read_options, Converted& out) {
  const uint32_t version = root.getSchemaVersion();
  if (version < kMinProfileSchemaVersion || version > kMaxProfileSchemaVersion)
    return err(
        MessageError::invalid(fmt::format("unsupported profile schema version {}", version)));
  KIV_TRY_VOID(out.samples.reserve(options.traversalLimitInWords, words / 2));
  KIV_TRY_VOID(walk_and_pool(root, out, read_options));
  out.clock_hz = root.getClockHz();
  return {};
}

}  // namespace

kiv_support::Result<ProfileReport, MessageError> ProfileReport::read(kiv_support::OwnedFd input,
                                                                     ReadOptions read_options) {
  auto storage = std::make_shared<Storage>();
  Converted converted;
  // The conversion of a message of `words` words into `converted`.
  const auto convert_into = [&](uint64_t words) {
    return [&, words](wire::Profile::Reader root, const capnp::ReaderOptions& options) {
      return convert(root, options, words, read_options, converted);
    };
  };

  KIV_TRY(const std::optional<MappedMessage> mapped, MappedMessage::map(input.get()));
  if (mapped) {
    const MessageGuard guard(*mapped);
    converted.mapped = &*mapped;
    kiv_support::Result<void, MessageError> converted_ok = with_root<wire::Profile>(
        mapped->segments(), mapped->words(), convert_into(mapped->words()));
    // Whatever the walk saw after part of the file vanished is meaningless.
    if (guard.cut_short() || converted.walker_cut_short)
      return err(CapnpError("premature end of input: the file was cut short while it was read"));
    KIV_TRY_VOID(std::move(converted_ok));
    mapped->consume();
  } else {
    KIV_TRY(MessageBytes message, read_message(input.get()));
    KIV_TRY_VOID(
        with_root<wire::Profile>(message.segments, message.words, convert_into(message.words)));
  }

  // The arrays are final: point the tiles' views into them.
  const StoredSample* samples = converted.samples.data();
  const StepShape* shapes = converted.pool->shapes().data();
  ProfileReport report;
  report.clock_hz = converted.clock_hz;
  report.tiles.reserve(converted.tiles.size());
  size_t first = 0;
  for (const auto& [physical_tile, count] : converted.tiles) {
    report.tiles.push_back({physical_tile, SampleList({samples + first, count}, shapes)});
    first += count;
  }
  storage->samples = std::move(converted.samples).release();
  storage->pool = std::move(converted.pool);
  report.storage = std::move(storage);
  return report;
}

size_t ProfileReport::sample_count() const {
  size_t count = 0;
  for (const TileProfile& tile : tiles) count += tile.samples.size();
  return count;
}

}  // namespace kiv_profile
