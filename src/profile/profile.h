// The in-memory cycle profile: per tile, the steps it executed with the cycle-counter readings
// at their start and end. Produced by ProfileReport::read; read by the query engine and the
// profile commands.
//
// A large profile holds millions of samples, so the model is compact. Each sample is stored as
// its cycle readings and local index (StoredSample, 16 bytes) and the index of its step's shape:
// the phase, epoch, operation, kind, kernel and metadata, of which a profile has few distinct
// ones. Texts and metadata lists are
// views into the report's pool, which keeps one copy of each distinct value (equal texts of one
// report share an address). A tile's `samples` read as CycleSample values built from the stored
// form. The ProfileReport shares ownership of that storage, so the views stay valid as long as
// the report (or a copy of it) lives; the parts themselves (TileProfile, SampleList, the texts of
// a CycleSample) must not outlive every report they came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "message/message_error.h"
#include "support/enum_names.h"
#include "support/owned_fd.h"
#include "support/result.h"

namespace kiv_profile {

using kiv_message::MessageError;

// Profile schema versions this reader understands; all are read the same way.
inline constexpr uint32_t kMinProfileSchemaVersion = 1;
inline constexpr uint32_t kMaxProfileSchemaVersion = 3;

enum class ProfileStepKind : uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

// The kinds' names in reports, pages and exports, in the order the command line lists them.
inline constexpr kiv_support::EnumName<ProfileStepKind> kStepKindNames[] = {
    {ProfileStepKind::Compute, "compute"},
    {ProfileStepKind::Exchange, "exchange"},
    {ProfileStepKind::Synchronization, "synchronization"},
    {ProfileStepKind::Idle, "idle"},
};
static_assert(kiv_support::names_every_value(kStepKindNames, ProfileStepKind::Idle));

constexpr std::string_view kind_name(ProfileStepKind kind) {
  return kiv_support::name_of(kStepKindNames, kind);
}

// Cycle readings are values of the device's 32-bit counter: a position on a tile's timeline is
// counted from the tile's first sample in list order, and every difference of two readings is
// taken modulo 2^32 (a sample that starts before the first wraps to a large offset, an end below
// its start to a large duration).
constexpr uint32_t sample_offset(uint32_t start_cycle, uint32_t base_cycle) {
  return start_cycle - base_cycle;
}
constexpr uint32_t sample_duration(uint32_t start_cycle, uint32_t end_cycle) {
  return end_cycle - start_cycle;
}

struct ProfileMetadata {
  std::string_view name;
  std::string_view value;
};

struct ProfileStep {
  uint32_t local_index = 0;
  uint32_t phase = 0;
  uint32_t epoch = 0;
  std::string_view operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string_view kernel;  // empty when the step runs no kernel
  std::span<const ProfileMetadata> metadata;
};

struct CycleSample {
  ProfileStep step;
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
};

// The parts of a step that many samples share.
struct StepShape {
  uint32_t phase = 0;
  uint32_t epoch = 0;
  std::string_view operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string_view kernel;
  std::span<const ProfileMetadata> metadata;
};

struct StoredSample {
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
  uint32_t local_index = 0;
  uint32_t shape = 0;  // index into the report's shapes
};

// A tile's samples in recorded order, read as CycleSample values.
class SampleList {
 public:
  class iterator {
   public:
    using value_type = CycleSample;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const StoredSample* at, const StepShape* shapes) : at_(at), shapes_(shapes) {}
    CycleSample operator*() const { return SampleList::expand(*at_, shapes_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const StoredSample* at_ = nullptr;
    const StepShape* shapes_ = nullptr;
  };

  SampleList() = default;
  SampleList(std::span<const StoredSample> stored, const StepShape* shapes)
      : stored_(stored), shapes_(shapes) {}

  size_t size() const { return stored_.size(); }
  bool empty() const { return stored_.empty(); }
  CycleSample operator[](size_t i) const { return expand(stored_[i], shapes_); }
  CycleSample front() const { return expand(stored_.front(), shapes_); }
  iterator begin() const { return {stored_.data(), shapes_}; }
  iterator end() const { return {stored_.data() + stored_.size(), shapes_}; }

  // The stored form, for readers that walk millions of samples.
  std::span<const StoredSample> stored() const { return stored_; }
  const StepShape& shape(const StoredSample& sample) const { return shapes_[sample.shape]; }
  // The shapes array the stored samples index; shared by all tiles of a report read from a file.
  const StepShape* shapes() const { return shapes_; }

  static CycleSample expand(const StoredSample& s, const StepShape* shapes) {
    const StepShape& shape = shapes[s.shape];
    return {{s.local_index, shape.phase, shape.epoch, shape.operation, shape.kind, shape.kernel,
             shape.metadata},
            s.start_cycle,
            s.end_cycle};
  }

 private:
  std::span<const StoredSample> stored_;
  const StepShape* shapes_ = nullptr;
};

struct TileProfile {
  uint32_t physical_tile = 0;
  SampleList samples;  // in recorded order
};

// The start cycle of the tile's first sample in list order, the base of its samples' offsets;
// 0 for a tile without samples.
inline uint32_t tile_base_cycle(const TileProfile& tile) {
  return tile.samples.empty() ? 0 : tile.samples.stored().front().start_cycle;
}

struct ReadOptions {
  // Walk and pool in turns on the calling thread, as when no second thread can be started.
  bool in_turns = false;
};

struct ProfileReport {
  uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;
  // Keeps every view of the report alive; shared by copies.
  std::shared_ptr<const void> storage;

  // Reads one profile message from `input` (closed when done) and nothing after it.
  static kiv_support::Result<ProfileReport, MessageError> read(kiv_support::OwnedFd input,
                                                               ReadOptions options = {});

  size_t sample_count() const;
};

}  // namespace kiv_profile
