// Interned step shapes, texts and metadata lists of a profile. A profile repeats a few dozen
// operation and kernel names and a few metadata lists millions of times (each sample carries its
// own copy on the wire); the reader keeps one copy of each distinct value, checked once, and
// every sample refers to its shape by index. Equal texts of one report share one address, and
// equal shapes one index, which the query engine uses to find a sample's group without looking
// at its texts.
//
// Each distinct text and metadata list also gets a small number, its id, so that a shape is
// found by a key of six integers rather than by its texts: a sample costs one lookup per text
// (nearly always answered by a small cache that stays in L1) and one in the shape table.
//
// Texts and lists live in blocks that never move, so views stay valid as the pool grows. The
// tables are found by a hash keyed with a per-pool random seed, so a crafted profile cannot
// choose values that all collide; the caches in front of them hold one entry per slot, so a
// crafted profile can at most make them miss.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "message/message_error.h"
#include "profile/profile.h"
#include "support/large_buffer.h"
#include "support/result.h"

namespace kiv_profile {

using kiv_message::Utf8Error;
using kiv_support::LargeBuffer;

namespace pool_detail {

// Eight bytes at `p`, which has at least eight.
inline uint64_t word_at(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Three windows of a non-empty text, and its length.
inline uint64_t sketch(std::string_view text) {
  const size_t n = text.size();
  const char* p = text.data();
  if (n < 8) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v ^ n << 56;
  }
  return word_at(p) ^ std::rotl(word_at(p + (n - 8) / 2), 21) ^ std::rotl(word_at(p + n - 8), 42) ^
         n << 56;
}

// Whether the `n` bytes at `a` and `b` are equal.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16)  // two overlapping words cover the text: no call for the usual names
    return word_at(a) == word_at(b) && word_at(a + n - 8) == word_at(b + n - 8);
  if (n > 16 && n <= 32)
    return word_at(a) == word_at(b) && word_at(a + 8) == word_at(b + 8) &&
           word_at(a + n - 16) == word_at(b + n - 16) && word_at(a + n - 8) == word_at(b + n - 8);
  return n == 0 || std::memcmp(a, b, n) == 0;
}

}  // namespace pool_detail

class ProfilePool {
 public:
  ProfilePool();

  static constexpr uint32_t kNone = UINT32_MAX;

  // What makes a step's shape, its texts and metadata list given by id. `kind` is checked.
  struct ShapeKey {
    uint32_t phase = 0;
    uint32_t epoch = 0;
    uint32_t operation = 0;
    uint32_t kernel = 0;
    uint32_t metadata = 0;
    uint32_t kind = 0;
  };

  // The id of the pooled copy of `text`, the empty text's being 0; a text not seen before is
  // checked as UTF-8 first. Most texts are found among the recent ones, without a call.
  kiv_support::Result<uint32_t, MessageError> text(std::string_view text) {
    if (text.empty()) return uint32_t{0};
    const RecentText& recent = recent_texts_[recent_slot(text)];
    if (recent.size == text.size() &&
        pool_detail::same_bytes(recent.data, text.data(), text.size()))
      return recent.id;
    return pooled_text(text);
  }

  // The id of the metadata list whose entries' names and values are the pooled texts with these
  // ids, in order (name, value, name, value, ...). The empty list is id 0.
  uint32_t metadata(std::span<const uint32_t> ids);

  // The index of the shape with this key, pooled when new.
  uint32_t shape(const ShapeKey& key) {
    const auto tag = static_cast<uint32_t>(shape_hash(key) >> 32);
    const size_t mask = shape_slots_.size() - 1;
    for (size_t i = tag >> shape_shift_;; i = (i + 1) & mask) {
      const ShapeSlot slot = shape_slots_[i];
      if (slot.index == kNone) return add_shape(key, tag, i);
      if (slot.tag == tag && same_shape(shapes_[slot.index], key)) return slot.index;
    }
  }

  const std::vector<StepShape>& shapes() const { return shapes_; }

 private:
  // Bump allocation in blocks that never move, on huge pages.
  class Arena {
   public:
    void* allocate(size_t bytes, size_t align);

   private:
    std::vector<LargeBuffer> blocks_;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
  };

  // Open addressing over pooled texts and lists, found by hash and compared by content.
  struct Slot {
    uint64_t hash = 0;
    const void* data = nullptr;
    uint32_t size = 0;
    uint32_t id = kNone;
  };
  template <class Equal>
  Slot* find(std::vector<Slot>& table, size_t& used, uint64_t hash, const Equal& equal);

  // A text met recently, by a sketch of a few of its bytes.
  struct RecentText {
    const char* data = nullptr;
    uint32_t size = 0;
    uint32_t id = 0;
  };

  // A pooled shape's index and the high half of its key's hash, which places it in the table
  // (its top bits) and spares most comparisons.
  struct ShapeSlot {
    uint32_t index = kNone;
    uint32_t tag = 0;
  };

  static constexpr int kRecentBits = 10;
  static size_t recent_slot(std::string_view text) {
    return (pool_detail::sketch(text) * 0xa0761d6478bd642full) >> (64 - kRecentBits);
  }
  kiv_support::Result<uint32_t, MessageError> pooled_text(std::string_view text);
  uint64_t shape_hash(const ShapeKey& key) const {
    const unsigned __int128 a =
        static_cast<unsigned __int128>(uint64_t{key.phase} << 32 ^ key.epoch ^ seed_) *
        (uint64_t{key.operation} << 32 ^ key.kernel ^ secret_);
    const uint64_t h = static_cast<uint64_t>(a) ^ static_cast<uint64_t>(a >> 64);
    const unsigned __int128 b =
        static_cast<unsigned __int128>(h ^ (uint64_t{key.metadata} << 32 ^ key.kind)) *
        shape_secret_;
    return static_cast<uint64_t>(b) ^ static_cast<uint64_t>(b >> 64);
  }
  // Pooled texts and lists are told apart by address, so a shape is compared by its views.
  bool same_shape(const StepShape& shape, const ShapeKey& key) const {
    return shape.phase == key.phase && shape.epoch == key.epoch &&
           static_cast<uint32_t>(shape.kind) == key.kind &&
           shape.operation.data() == text_by_id_[key.operation].data() &&
           shape.kernel.data() == text_by_id_[key.kernel].data() &&
           shape.metadata.data() == list_by_id_[key.metadata].data();
  }
  // Pools a new shape whose key has `tag` and belongs in `slot` (empty); returns its index.
  uint32_t add_shape(const ShapeKey& key, uint32_t tag, size_t slot);
  void grow_shapes();

  uint64_t seed_;
  uint64_t secret_;
  uint64_t shape_secret_;
  Arena arena_;
  std::vector<RecentText> recent_texts_ = std::vector<RecentText>(size_t{1} << kRecentBits);
  std::vector<Slot> texts_ = std::vector<Slot>(1024);
  size_t texts_used_ = 0;
  std::vector<std::string_view> text_by_id_ = {std::string_view()};
  std::vector<Slot> lists_ = std::vector<Slot>(256);
  size_t lists_used_ = 0;
  std::vector<std::span<const ProfileMetadata>> list_by_id_ = {{}};
  std::vector<StepShape> shapes_;
  std::vector<ShapeSlot> shape_slots_ = std::vector<ShapeSlot>(1024);
  int shape_shift_ = 32 - 10;  // a tag's slot is tag >> shape_shift_
};

}  // namespace kiv_profile
