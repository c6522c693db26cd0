// ProfileReport::read: one profile message to the compact in-memory ProfileReport.
//
// A regular file's message is mapped in place (mapped_message.h): its segment table is read
// first, then exactly the bytes it declares are mapped, never what follows them, and a file cut
// short while it is read is a framing error rather than a SIGBUS. Other inputs (pipes) are read
// with read_message. The message is walked once; every text and metadata list goes into the
// report's pool (one checked copy of each distinct value, see profile_pool.h) and samples are
// appended to one growing array on huge pages, so the message itself is released when read
// returns.
//
// Limits are those of packages (reader_options in message_input.h): nesting 64, at most 512
// segments, and a traversal limit that lets samples share lists but refuses a small crafted
// message whose pointers all lead to one large list instead of expanding it into a huge model.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "package/mapped_message.h"
#include "package/message_input.h"
#include "package/page_buffer.h"
#include "package/profile.h"
#include "package/profile_pool.h"
#include "package/schema/profile.capnp.h"
#include "support/owned_fd.h"

namespace kiv_package {

using kiv_support::err;

namespace {

namespace wire = profile_wire;

// An append-only array of trivially copyable values in a PageBuffer. Growing remaps the buffer
// (no copy, untouched capacity costs nothing), so pointers into it are only taken at the end.
template <class T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  kiv_support::Result<void, kiv_support::IoError> push_back(const T& value) {
    if (size_ == capacity_) {
      const size_t capacity = capacity_ == 0 ? 4096 : capacity_ * 2;
      KIV_TRY_VOID(buffer_.grow(capacity * sizeof(T)));
      capacity_ = capacity;
    }
    ::new (buffer_.data() + size_ * sizeof(T)) T(value);
    ++size_;
    return {};
  }
  size_t size() const { return size_; }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(buffer_.data())); }
  T* data() { return std::launder(reinterpret_cast<T*>(buffer_.data())); }
  PageBuffer release() && { return std::move(buffer_); }

 private:
  PageBuffer buffer_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Storage {
  PageBuffer samples;
  std::shared_ptr<ProfilePool> pool;
};

std::string_view view(const capnp::Text::Reader& text) {
  return {text.begin(), text.size()};
}

struct Converted {
  uint64_t clock_hz = 0;
  std::vector<std::pair<uint32_t, size_t>> tiles;  // physical tile, sample count
  PageArray<StoredSample> samples;
  std::shared_ptr<ProfilePool> pool = std::make_shared<ProfilePool>();
  std::vector<uint32_t> metadata_ids;     // scratch for one step's metadata
  std::string_view operation;             // the last step's, in the message
  const MappedMessage* mapped = nullptr;  // when the message is mapped from a file
};

// One sample, its step's fields in order: local index, phase, epoch, operation, kind, kernel,
// then each metadata name and value. Each text is pooled (and checked when new) before the next
// pointer is followed, so a bad pointer (an exception) never hides a Utf8 or SchemaEnum error of
// an earlier field.
kiv_support::Result<void, PackageError> read_sample(wire::CycleSample::Reader sample,
                                                    Converted& out) {
  ProfilePool& pool = *out.pool;
  const wire::ProfileStep::Reader step = sample.getStep();
  StoredSample stored;
  stored.local_index = step.getLocalIndex();
  ProfilePool::ShapeKey key;
  key.phase = step.getPhase();
  key.epoch = step.getEpoch();
  const std::string_view operation = view(step.getOperation());
  KIV_TRY(key.operation, pool.text(operation));
  const auto kind = static_cast<uint16_t>(step.getKind());
  if (kind > static_cast<uint16_t>(ProfileStepKind::Idle)) return err(NotInSchema(kind));
  key.kind = kind;
  KIV_TRY(key.kernel, pool.text(view(step.getKernel())));
  if (step.hasMetadata()) {
    std::vector<uint32_t>& ids = out.metadata_ids;
    ids.clear();
    for (const wire::MetadataEntry::Reader entry : step.getMetadata()) {
      KIV_TRY(const uint32_t name, pool.text(view(entry.getName())));
      ids.push_back(name);
      KIV_TRY(const uint32_t value, pool.text(view(entry.getValue())));
      ids.push_back(value);
    }
    key.metadata = pool.metadata(ids);
  }
  out.operation = operation;
  stored.shape = pool.shape(key);
  stored.start_cycle = sample.getStartCycle();
  stored.end_cycle = sample.getEndCycle();
  KIV_TRY_VOID(out.samples.push_back(stored));
  return {};
}

// Steps 3 to 5 of the read: version check, then tiles, samples and steps in file order.
kiv_support::Result<void, PackageError> convert(wire::Profile::Reader root, Converted& out) {
  const uint32_t version = root.getSchemaVersion();
  if (version < kMinProfileSchemaVersion || version > kMaxProfileSchemaVersion)
    return err(
        PackageError::invalid(fmt::format("unsupported profile schema version {}", version)));

  // Writers lay a profile out tile after tile, so once a tile is converted the pages before it
  // are done with: they are dropped from memory (the file still backs them), which keeps the
  // mapped message and the growing model from adding up.
  const void* previous_tile = nullptr;
  for (const wire::TileProfile::Reader tile : root.getTiles()) {
    const auto samples = tile.getSamples();
    const void* this_tile = nullptr;
    for (const wire::CycleSample::Reader sample : samples) {
      KIV_TRY_VOID(read_sample(sample, out));
      // A text that is not empty lies in the message: it marks where this tile's data is.
      if (this_tile == nullptr && !out.operation.empty()) this_tile = out.operation.data();
    }
    out.tiles.emplace_back(tile.getPhysicalTile(), samples.size());
    if (out.mapped != nullptr && this_tile != nullptr) {
      if (previous_tile != nullptr) out.mapped->release(previous_tile, this_tile);
      previous_tile = this_tile;
    }
  }
  out.clock_hz = root.getClockHz();
  return {};
}

}  // namespace

kiv_support::Result<ProfileReport, PackageError> ProfileReport::read(kiv_support::OwnedFd input) {
  auto storage = std::make_shared<Storage>();
  Converted converted;
  capnp::ReaderOptions options;

  KIV_TRY(const std::optional<MappedMessage> mapped, MappedMessage::map(input.get()));
  if (mapped) {
    const MessageGuard guard(*mapped);
    converted.mapped = &*mapped;
    kiv_support::Result<void, PackageError> converted_ok;
    try {
      options = reader_options(mapped->words());
      capnp::SegmentArrayMessageReader reader(
          kj::arrayPtr(mapped->segments().data(), mapped->segments().size()), options);
      converted_ok = convert(reader.getRoot<wire::Profile>(), converted);
    } catch (const kj::Exception& e) {
      converted_ok = err(CapnpError(e.getDescription().cStr()));
    }
    // Whatever the walk saw after part of the file vanished is meaningless.
    if (guard.cut_short())
      return err(CapnpError("premature end of input: the file was cut short while it was read"));
    KIV_TRY_VOID(std::move(converted_ok));
    mapped->consume();
  } else {
    KIV_TRY(MessageBytes message, read_message(input.get()));
    try {
      options = reader_options(message.words);
      capnp::SegmentArrayMessageReader reader(
          kj::arrayPtr(message.segments.data(), message.segments.size()), options);
      KIV_TRY_VOID(convert(reader.getRoot<wire::Profile>(), converted));
    } catch (const kj::Exception& e) {
      return err(CapnpError(e.getDescription().cStr()));
    }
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

}  // namespace kiv_package
