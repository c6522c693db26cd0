// ProfileReport::read: one profile message to the compact in-memory ProfileReport.
//
// A regular file's message is mapped in place (mapped_message.h): its segment table is read
// first, then exactly the bytes it declares are mapped, never what follows them, and a file cut
// short while it is read is a framing error rather than a SIGBUS. Other inputs (pipes) are read
// with read_message. The message is walked once, by a second thread, while the calling thread
// puts every text and metadata list into the report's pool (one checked copy of each distinct
// value, see profile_pool.h) and appends the samples to one array on huge pages, so the
// message itself is released when read returns.
//
// Limits are those of packages (reader_options in message_input.h): nesting 64, at most 512
// segments, and a traversal limit that lets samples share lists but refuses a small crafted
// message whose pointers all lead to one large list instead of expanding it into a huge model.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "message/mapped_message.h"
#include "message/message_input.h"
#include "profile/batch_queue.h"
#include "profile/profile.h"
#include "profile/profile_pool.h"
#include "profile/schema/profile.capnp.h"
#include "support/anonymous_memory.h"
#include "support/helper_thread.h"
#include "support/large_buffer.h"
#include "support/owned_fd.h"

namespace kiv_profile {

using kiv_message::CapnpError;
using kiv_message::MappedMessage;
using kiv_message::MessageBytes;
using kiv_message::MessageGuard;
using kiv_message::NotInSchema;
using kiv_message::read_message;
using kiv_message::reader_options;
using kiv_support::err;

namespace {

namespace wire = profile_wire;

// The samples, appended in one reservation that never moves: room for as many samples as the
// traversal limit lets the message hold (each costs it at least a word), of which only the pages
// written are ever backed. Backing fresh memory is slow (support/anonymous_memory.h), so as the
// walker reaches a tile it faults in every other huge page of the room the tile's samples will
// take, and the pooler that appends them meets only the others: the two threads share that wait.
class SampleArray {
 public:
  // Room for `most` samples or, where the system cannot reserve that much address space, for
  // `likely`.
  kiv_support::Result<void, kiv_support::IoError> reserve(size_t most, size_t likely) {
    most = std::min(most, kMost);
    auto reserved = LargeBuffer::reserve(most * sizeof(StoredSample));
    if (!reserved.ok()) {
      most = std::min(likely, most);
      reserved = LargeBuffer::reserve(most * sizeof(StoredSample));
    }
    KIV_TRY(buffer_, std::move(reserved));
    capacity_ = most;
    return {};
  }

  // Pooler.
  kiv_support::Result<void, kiv_support::IoError> push_back(const StoredSample& sample) {
    if (size_ == capacity_) return err(kiv_support::IoError::from_errno(ENOMEM));
    ::new (buffer_.data() + size_ * sizeof(StoredSample)) StoredSample(sample);
    ++size_;
    return {};
  }
  size_t size() const { return size_; }
  const StoredSample* data() const {
    return std::launder(reinterpret_cast<const StoredSample*>(buffer_.data()));
  }
  LargeBuffer release() && { return std::move(buffer_); }

  // Walker: the next `count` samples are on their way.
  void coming(size_t count) {
    announced_ = std::min(capacity_, announced_ + count);
    const size_t end = announced_ * sizeof(StoredSample);
    for (; next_page_ * kiv_support::kHugePage < end; ++next_page_) {
      if (next_page_ % 2 == 0) continue;
      const size_t at = next_page_ * kiv_support::kHugePage;
      kiv_support::populate_range(buffer_.data() + at,
                                  std::min(kiv_support::kHugePage, buffer_.size() - at));
    }
  }

 private:
  static constexpr size_t kMost = kiv_support::kAddressSpace / sizeof(StoredSample);

  LargeBuffer buffer_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // the pooler's
  // The walker's: samples announced, and the first huge page it has not yet looked at.
  size_t announced_ = 0;
  size_t next_page_ = 0;
};

struct Storage {
  LargeBuffer samples;
  std::shared_ptr<ProfilePool> pool;
};

struct Converted {
  uint64_t clock_hz = 0;
  std::vector<std::pair<uint32_t, size_t>> tiles;  // physical tile, sample count
  SampleArray samples;
  std::shared_ptr<ProfilePool> pool = std::make_shared<ProfilePool>();
  const MappedMessage* mapped = nullptr;  // when the message is mapped from a file
  bool walker_cut_short = false;          // the walker's thread saw the file cut short
};

// The walk and the pooling run on two threads. The walker follows the message's pointers (the
// Cap'n Proto reader, which throws on a bad pointer or the traversal limit) and passes each
// field it reads, in the order it reads them, to the pooler on the calling thread, which checks
// and pools the texts and stores the samples. Because the fields arrive in file order and a
// failed pointer arrives as a field of its own at the place it failed, the first error the
// pooler meets is the first error of a walk that did both in one pass.

enum class FieldKind : uint8_t {
  Sample,     // a = start cycle, b = end cycle, c = local index
  Step,       // a = phase, b = epoch, c = kind as written
  Text,       // text, a = size: operation, kernel, then metadata names and values in turn
  Metadata,   // the step has a metadata list
  SampleEnd,  //
  TileEnd,    // a = physical tile, b = sample count
  Failed,     // the walk stopped: the walker's failure says why
  Done,       // the walk is complete
};

struct Field {
  const char* text;
  uint32_t a, b, c;
  FieldKind kind;
};

constexpr size_t kBatchFields = 8192;
// Message pages are dropped in runs of at least this many bytes: each drop interrupts the
// walker's processor to flush its view of the pages.
constexpr ptrdiff_t kReleaseBytes = ptrdiff_t{16} << 20;

// What stopped the walker: a Cap'n Proto error's description, or any other exception.
struct WalkFailure {
  std::string description;
  std::exception_ptr other;
};

struct Cancelled {};

// Where the walker's batches go: to the pooler's thread, or straight to the pooler.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  // The batch to fill now.
  virtual std::span<Field> producing() = 0;
  // Passes on the first `count` fields of that batch; false when the pooler wants no more.
  virtual bool hand_over(size_t count) = 0;
};

class Walker {
 public:
  // `ahead`, when given, is told of each tile's samples before they are walked.
  Walker(FieldSink& sink, WalkFailure& failure, SampleArray* ahead = nullptr)
      : sink_(sink), failure_(failure), ahead_(ahead) {
    batch_ = sink_.producing();
  }

  // Tiles, samples and steps in file order.
  void run(wire::Profile::Reader root) {
    try {
      try {
        walk(root);
        put({nullptr, 0, 0, 0, FieldKind::Done});
      } catch (const kj::Exception& e) {
        failure_.description = e.getDescription().cStr();
        put({nullptr, 0, 0, 0, FieldKind::Failed});
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        failure_.other = std::current_exception();
        put({nullptr, 0, 0, 0, FieldKind::Failed});
      }
      sink_.hand_over(used_);
    } catch (const Cancelled&) {
    }
  }

 private:
  void walk(wire::Profile::Reader root) {
    for (const wire::TileProfile::Reader tile : root.getTiles()) {
      const auto samples = tile.getSamples();
      if (ahead_ != nullptr) ahead_->coming(samples.size());
      for (const wire::CycleSample::Reader sample : samples) {
        const wire::ProfileStep::Reader step = sample.getStep();
        put({nullptr, sample.getStartCycle(), sample.getEndCycle(), step.getLocalIndex(),
             FieldKind::Sample});
        put({nullptr, step.getPhase(), step.getEpoch(), static_cast<uint16_t>(step.getKind()),
             FieldKind::Step});
        put_text(step.getOperation());
        put_text(step.getKernel());
        if (step.hasMetadata()) {
          put({nullptr, 0, 0, 0, FieldKind::Metadata});
          for (const wire::MetadataEntry::Reader entry : step.getMetadata()) {
            put_text(entry.getName());
            put_text(entry.getValue());
          }
        }
        put({nullptr, 0, 0, 0, FieldKind::SampleEnd});
      }
      put({nullptr, tile.getPhysicalTile(), samples.size(), 0, FieldKind::TileEnd});
    }
  }

  void put_text(capnp::Text::Reader text) {
    put({text.begin(), static_cast<uint32_t>(text.size()), 0, 0, FieldKind::Text});
  }

  void put(const Field& field) {
    if (used_ == batch_.size()) {
      if (!sink_.hand_over(used_)) throw Cancelled();
      batch_ = sink_.producing();
      used_ = 0;
    }
    batch_[used_++] = field;
  }

  FieldSink& sink_;
  WalkFailure& failure_;
  SampleArray* ahead_;
  std::span<Field> batch_;
  size_t used_ = 0;
};

// Pools one walk's fields into `out`, sample by sample, until the walk is done or fails.
class Pooler {
 public:
  explicit Pooler(Converted& out) : out_(out), pool_(*out.pool) {}

  // Done with the walk (true), or still walking (false), or an error.
  kiv_support::Result<bool, MessageError> take(std::span<const Field> fields,
                                               const WalkFailure& failure) {
    for (const Field& field : fields) {
      switch (field.kind) {
        case FieldKind::Sample:
          stored_ = {field.a, field.b, field.c, 0};
          key_ = {};
          texts_ = 0;
          break;
        case FieldKind::Step:
          key_.phase = field.a;
          key_.epoch = field.b;
          kind_ = field.c;
          break;
        case FieldKind::Text:
          KIV_TRY_VOID(text({field.text, field.a}));
          break;
        case FieldKind::Metadata:
          metadata_ids_.clear();
          has_metadata_ = true;
          break;
        case FieldKind::SampleEnd:
          KIV_TRY_VOID(end_sample());
          break;
        case FieldKind::TileEnd:
          end_tile(field.a, field.b);
          break;
        case FieldKind::Failed:
          if (failure.other) std::rethrow_exception(failure.other);
          return err(CapnpError(failure.description));
        case FieldKind::Done:
          return true;
      }
    }
    return false;
  }

 private:
  // The step's texts in order: operation (then its kind is checked), kernel, then each
  // metadata name and value.
  kiv_support::Result<void, MessageError> text(std::string_view text) {
    KIV_TRY(const uint32_t id, pool_.text(text));
    switch (texts_++) {
      case 0:
        key_.operation = id;
        operation_ = text;
        if (kind_ > static_cast<uint16_t>(ProfileStepKind::Idle)) return err(NotInSchema(kind_));
        key_.kind = kind_;
        break;
      case 1:
        key_.kernel = id;
        break;
      default:
        metadata_ids_.push_back(id);
    }
    return {};
  }

  kiv_support::Result<void, MessageError> end_sample() {
    if (has_metadata_) key_.metadata = pool_.metadata(metadata_ids_);
    has_metadata_ = false;
    stored_.shape = pool_.shape(key_);
    KIV_TRY_VOID(out_.samples.push_back(stored_));
    // A text that is not empty lies in the message: it marks where this tile's data is.
    if (this_tile_ == nullptr && !operation_.empty()) this_tile_ = operation_.data();
    return {};
  }

  // Writers lay a profile out tile after tile, so once a tile is pooled the pages before it
  // are done with: they are dropped from memory (the file still backs them), which keeps the
  // mapped message and the growing model from adding up.
  void end_tile(uint32_t physical_tile, uint32_t count) {
    out_.tiles.emplace_back(physical_tile, count);
    if (out_.mapped != nullptr && this_tile_ != nullptr) {
      if (previous_tile_ == nullptr) {
        previous_tile_ = this_tile_;
      } else if (static_cast<const char*>(this_tile_) - static_cast<const char*>(previous_tile_) >=
                 kReleaseBytes) {
        out_.mapped->release(previous_tile_, this_tile_);
        previous_tile_ = this_tile_;
      }
    }
    this_tile_ = nullptr;
  }

  Converted& out_;
  ProfilePool& pool_;
  StoredSample stored_;
  ProfilePool::ShapeKey key_;
  uint32_t kind_ = 0;
  size_t texts_ = 0;
  bool has_metadata_ = false;
  std::vector<uint32_t> metadata_ids_;  // the step's metadata texts, name and value in turn
  std::string_view operation_;
  const void* this_tile_ = nullptr;
  const void* previous_tile_ = nullptr;
};

// The walker's batches handed to the pooler on another thread.
class QueueSink final : public FieldSink {
 public:
  explicit QueueSink(BatchQueue<Field>& queue) : queue_(queue) {}
  std::span<Field> producing() override { return queue_.producing(); }
  bool hand_over(size_t count) override { return queue_.hand_over(count); }

 private:
  BatchQueue<Field>& queue_;
};

// The walker's batches pooled at once, on the walker's thread.
class InTurnsSink final : public FieldSink {
 public:
  InTurnsSink(Pooler& pooler, const WalkFailure& failure)
      : batch_(kBatchFields), pooler_(pooler), failure_(failure) {}
  std::span<Field> producing() override { return batch_; }
  bool hand_over(size_t count) override {
    result_ = pooler_.take(std::span<const Field>(batch_).first(count), failure_);
    return result_.ok() && !result_.value();
  }
  kiv_support::Result<bool, MessageError>& result() { return result_; }

 private:
  std::vector<Field> batch_;
  Pooler& pooler_;
  const WalkFailure& failure_;
  kiv_support::Result<bool, MessageError> result_ = false;
};

// Pools on this thread while another walks; in turns on this thread when no thread can be had.
kiv_support::Result<bool, MessageError> walk_and_pool(wire::Profile::Reader root, Converted& out,
                                                      ReadOptions options) {
  WalkFailure failure;
  Pooler pooler(out);
  const auto in_turns = [&]() -> kiv_support::Result<bool, MessageError> {
    InTurnsSink sink(pooler, failure);
    Walker(sink, failure).run(root);
    return std::move(sink.result());
  };
  if (options.in_turns) return in_turns();
  BatchQueue<Field> queue(kBatchFields);
  QueueSink queue_sink(queue);
  auto walk = [&queue_sink, &failure, &out, root] {
    // The walker reads the mapped message too, and a fault is taken by the thread that touched
    // the page: it needs a guard of its own.
    std::optional<MessageGuard> guard;
    if (out.mapped != nullptr) guard.emplace(*out.mapped);
    Walker(queue_sink, failure, &out.samples).run(root);
    if (guard && guard->cut_short()) out.walker_cut_short = true;
  };
  std::optional<kiv_support::HelperThread> walker = kiv_support::HelperThread::start(walk);
  if (!walker) return in_turns();
  kiv_support::Result<bool, MessageError> done = false;
  try {
    while (done.ok() && !done.value()) {
      done = pooler.take(queue.consuming(), failure);
      queue.consumed();
    }
  } catch (...) {
    queue.cancel();
    throw;
  }
  if (!done.ok()) queue.cancel();
  walker->join();
  return done;
}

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
  capnp::ReaderOptions options;

  KIV_TRY(const std::optional<MappedMessage> mapped, MappedMessage::map(input.get()));
  if (mapped) {
    const MessageGuard guard(*mapped);
    converted.mapped = &*mapped;
    kiv_support::Result<void, MessageError> converted_ok;
    try {
      options = reader_options(mapped->words());
      capnp::SegmentArrayMessageReader reader(
          kj::arrayPtr(mapped->segments().data(), mapped->segments().size()), options);
      converted_ok = convert(reader.getRoot<wire::Profile>(), options, mapped->words(),
                             read_options, converted);
    } catch (const kj::Exception& e) {
      converted_ok = err(CapnpError(e.getDescription().cStr()));
    }
    // Whatever the walk saw after part of the file vanished is meaningless.
    if (guard.cut_short() || converted.walker_cut_short)
      return err(CapnpError("premature end of input: the file was cut short while it was read"));
    KIV_TRY_VOID(std::move(converted_ok));
    mapped->consume();
  } else {
    KIV_TRY(MessageBytes message, read_message(input.get()));
    try {
      options = reader_options(message.words);
      capnp::SegmentArrayMessageReader reader(
          kj::arrayPtr(message.segments.data(), message.segments.size()), options);
      KIV_TRY_VOID(convert(reader.getRoot<wire::Profile>(), options, message.words, read_options,
                           converted));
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

}  // namespace kiv_profile
