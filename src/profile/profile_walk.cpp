// The walk of a profile message and its hand-off to the pool: the walker thread turns the
// message into a stream of fields in file order, the pooler on the calling thread checks and
// pools them, and a batch queue joins the two.
#include "profile/profile_walk.h"

#include <capnp/message.h>
#include <kj/exception.h>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/batch_queue.h"
#include "support/helper_thread.h"

namespace kiv_profile {

using kiv_message::CapnpError;
using kiv_message::MessageGuard;
using kiv_message::NotInSchema;
using kiv_support::BatchQueue;
using kiv_support::err;

namespace {

namespace wire = profile_wire;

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

}  // namespace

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

}  // namespace kiv_profile
