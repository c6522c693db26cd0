// Interned step shapes, texts and metadata lists of a profile. A profile repeats a few dozen
// operation and kernel names and a few metadata lists millions of times (each sample carries its
// own copy on the wire); the reader keeps one copy of each distinct value, checked once, and
// every sample refers to its shape by index. Equal texts of one report share one address, and
// equal shapes one index, which the query engine uses to find a sample's group without looking
// at its texts.
//
// Texts and lists live in blocks that never move, so views stay valid as the pool grows. The
// tables are found by a hash keyed with a per-pool random seed, so a crafted profile cannot
// choose values that all collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "package/package_error.h"
#include "package/page_buffer.h"
#include "package/profile.h"
#include "support/result.h"

namespace kiv_package {

// One step's shape as the wire holds it, nothing checked yet: `kind` is the raw value and the
// texts (views into the message) may be any bytes.
struct ShapeParts {
  uint32_t phase = 0;
  uint32_t epoch = 0;
  uint16_t kind = 0;
  std::string_view operation;
  std::string_view kernel;
  std::span<const ProfileMetadata> metadata;
};

class ProfilePool {
 public:
  ProfilePool();

  static constexpr uint32_t kNone = UINT32_MAX;

  // The index of the shape equal to `parts`, pooled (and checked, as add_shape) when new.
  kiv_support::Result<uint32_t, PackageError> shape(const ShapeParts& parts);

  uint64_t hash(const ShapeParts& parts) const;

  // The index of the pooled shape equal to `parts`, or kNone. `hash` is hash(parts).
  uint32_t find_shape(const ShapeParts& parts, uint64_t hash) const;

  // Checks `parts` in the reader's order (operation Utf8, kind SchemaEnum, kernel Utf8, then
  // each metadata name and value Utf8) and pools it as a new shape; returns its index. `hash` is
  // hash(parts).
  kiv_support::Result<uint32_t, PackageError> add_shape(const ShapeParts& parts, uint64_t hash);

  // The first error that add_shape would report for these parts, if any, without pooling.
  kiv_support::Result<void, PackageError> check(const ShapeParts& parts) const;

  const std::vector<StepShape>& shapes() const { return shapes_; }

 private:
  // Bump allocation in blocks that never move, on huge pages.
  class Arena {
   public:
    void* allocate(size_t bytes, size_t align);

   private:
    std::vector<PageBuffer> blocks_;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
  };

  // Open addressing over pooled values, found by hash and compared by content.
  struct Slot {
    uint64_t hash = 0;
    const void* data = nullptr;
    size_t size = 0;
  };
  template <class Equal>
  Slot* find(std::vector<Slot>& table, size_t& used, uint64_t hash, const Equal& equal);

  kiv_support::Result<std::string_view, PackageError> text(std::string_view text);
  std::span<const ProfileMetadata> metadata(std::span<const ProfileMetadata> entries);
  uint64_t text_hash(std::string_view text) const;
  void grow_shapes();

  uint64_t seed_;
  Arena arena_;
  std::vector<Slot> texts_ = std::vector<Slot>(1024);
  size_t texts_used_ = 0;
  std::vector<Slot> lists_ = std::vector<Slot>(256);
  size_t lists_used_ = 0;
  std::vector<StepShape> shapes_;
  std::vector<uint32_t> shape_slots_ = std::vector<uint32_t>(1024, kNone);
  // Shapes met recently, by a fingerprint of a few of their bytes: most samples find their
  // shape here, verified by comparison, without hashing all of their texts.
  // It grows with the number of shapes, up to kMaxRecent slots.
  static constexpr size_t kMaxRecent = size_t{1} << 16;
  std::vector<uint32_t> recent_ = std::vector<uint32_t>(1024, kNone);
  std::vector<ProfileMetadata> scratch_;  // one step's checked metadata
};

}  // namespace kiv_package
