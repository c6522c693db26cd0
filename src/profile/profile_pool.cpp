/*
 * Interns a profile's texts, metadata lists and step shapes so that each distinct value is stored
 * once and named by a dense id. Texts and id lists are copied into an arena of growing blocks that
 * live as long as the pool, so views into them stay valid. Lookups go through open-addressed
 * tables keyed by a hash whose seed differs per process. A text is checked as UTF-8 only the first
 * time it is pooled. Metadata and shapes index text_by_id_ and list_by_id_, so their texts must be
 * pooled first, and a shape's list before the shape.
 */
#include "profile/profile_pool.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "support/text.h"

namespace kiv_profile {

namespace {

// Blocks after the first five take this size; a larger request gets a block of its own size.
constexpr size_t kBlockBytes = size_t{2} << 20;  // one huge page
constexpr size_t kFirstBlockBytes = size_t{64} << 10;

// Folds the 128-bit product: the mixing step of the step hash.
uint64_t fold(uint64_t a, uint64_t b) {
  // The full 128-bit product keeps the high bits, which a plain 64-bit multiply would drop.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kOdd1 = 0xa0761d6478bd642full;
constexpr uint64_t kOdd2 = 0xe7037ed1a0b428dbull;

// A seeded hash fed words and byte strings (each with its length, so that concatenations
// differ); byte strings are taken 16 bytes per multiplication.
// The multiplications mix in the seed-derived `secret_` too: with public constants alone, input
// chosen to cancel them would zero the state whatever the seed.
class Hasher {
 public:
  // The `| 1` makes the secret odd, so multiplying by it never loses the low bit.
  explicit Hasher(uint64_t seed) : state_(seed), secret_(fold(seed ^ kOdd2, kOdd1) | 1) {}
  void word(uint64_t value) { state_ = fold(state_ ^ value ^ secret_, kOdd2); }
  void bytes(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t a, b;
    // The loop stops while 1 to 16 bytes are left, so the tail step below always sees them: a
    // 16-byte text skips the loop and fills both a and b, and a 20-byte text runs it once and
    // leaves 4 bytes in a.
    for (; n > 16; p += 16, n -= 16) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      state_ = fold(a ^ secret_, b ^ state_);
    }
    a = 0;
    b = 0;
    if (n > 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, n - 8);
    } else if (n > 0) {
      std::memcpy(&a, p, n);
    }
    // Mixing in the length separates texts whose padded tails would otherwise look alike, such as
    // "a" and "a\0".
    state_ = fold(a ^ secret_ ^ text.size(), b ^ state_ ^ kOdd2);
  }
  uint64_t finish() const { return fold(state_ ^ kOdd2, secret_); }

 private:
  uint64_t state_;
  uint64_t secret_;
};

uint64_t random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = reinterpret_cast<uintptr_t>(&seed) ^ 0x9e3779b97f4a7c15ull;  // still per process
  return seed;
}

kiv_support::Result<void, MessageError> check_text(std::string_view text) {
  const size_t valid = kiv_support::utf8_valid_up_to(text);
  // The error carries how many leading bytes were valid UTF-8.
  if (valid != text.size()) return kiv_support::err(Utf8Error(valid));
  return {};
}

}  // namespace

// The three secrets come from the same seed, each with a different order of constants.
ProfilePool::ProfilePool()
    : seed_(random_seed()),
      secret_(fold(seed_ ^ kOdd1, kOdd2) | 1),
      shape_secret_(fold(seed_ ^ kOdd2, kOdd1) ^ kOdd2) {}

void* ProfilePool::Arena::allocate(size_t bytes, size_t align) {
  // Bytes needed to reach the next multiple of `align`. For example, next_ at an address ending in
  // 5 with align 4 gives (4 - 1) % 4 = 3, and an aligned next_ gives 0.
  const size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || bytes + pad > left_) {
    // Small first blocks keep a small profile's pool small; later ones fill a huge page.
    const size_t block_bytes =
        blocks_.size() < 5 ? kFirstBlockBytes << blocks_.size() : kBlockBytes;
    // Block sizes run 64, 128, 256 and 512 KiB, then 1 MiB, then 2 MiB. Whatever was left in the
    // old block is abandoned, but the block stays in blocks_, so earlier pointers into it remain
    // valid.
    auto block = LargeBuffer::allocate(std::max(bytes, block_bytes));
    if (!block) throw std::bad_alloc();
    blocks_.push_back(std::move(block).value());
    next_ = blocks_.back().data();
    left_ = blocks_.back().size();
    // The retry recomputes the padding against the new block's start.
    return allocate(bytes, align);
  }
  void* out = next_ + pad;
  next_ += pad + bytes;
  left_ -= pad + bytes;
  return out;
}

template <class Equal>
ProfilePool::Slot* ProfilePool::find(std::vector<Slot>& table, size_t& used, uint64_t hash,
                                     const Equal& equal) {
  // Keeps the table at most half full, so a probe always reaches an empty slot. With 8 slots, 3
  // used passes (2*4 = 8), but 4 used grows the table to 16.
  if (2 * (used + 1) > table.size()) {
    std::vector<Slot> grown(table.size() * 2);
    for (const Slot& slot : table) {
      if (slot.data == nullptr) continue;
      size_t i = slot.hash & (grown.size() - 1);
      while (grown[i].data != nullptr) i = (i + 1) & (grown.size() - 1);
      grown[i] = slot;
    }
    table.swap(grown);
  }
  size_t i = hash & (table.size() - 1);
  while (table[i].data != nullptr) {
    // The stored hash is compared first, so the byte comparison runs only on a full hash match.
    if (table[i].hash == hash && equal(table[i])) return &table[i];
    i = (i + 1) & (table.size() - 1);
  }
  // The count is raised before the caller fills the slot, so a caller that rejects the value must
  // lower it again, as pooled_text does.
  ++used;
  table[i].hash = hash;
  return &table[i];  // empty: the caller fills it
}

kiv_support::Result<uint32_t, MessageError> ProfilePool::pooled_text(std::string_view text) {
  Hasher h(seed_);
  h.bytes(text);
  Slot* slot = find(texts_, texts_used_, h.finish(), [&](const Slot& s) {
    return s.size == text.size() &&
           pool_detail::same_bytes(static_cast<const char*>(s.data), text.data(), text.size());
  });
  if (slot->data == nullptr) {
    if (auto checked = check_text(text); !checked) {
      // Leave the slot as it was found: empty.
      slot->hash = 0;
      --texts_used_;
      return kiv_support::err(std::move(checked).error());
    }
    char* copy = static_cast<char*>(arena_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    slot->data = copy;
    slot->size = static_cast<uint32_t>(text.size());
    slot->id = static_cast<uint32_t>(text_by_id_.size());
    text_by_id_.emplace_back(copy, text.size());
  }
  // Updated on hits as well as on inserts, so the cache holds the latest text for its slot.
  recent_texts_[recent_slot(text)] = {static_cast<const char*>(slot->data), slot->size, slot->id};
  return slot->id;
}

uint32_t ProfilePool::metadata(std::span<const uint32_t> ids) {
  // An empty list is never pooled and takes id 0.
  if (ids.empty()) return 0;
  Hasher h(seed_);
  h.word(ids.size());
  for (const uint32_t id : ids) h.word(id);
  Slot* slot = find(lists_, lists_used_, h.finish(), [&](const Slot& s) {
    return s.size == ids.size() &&
           std::equal(ids.begin(), ids.end(), static_cast<const uint32_t*>(s.data));
  });
  if (slot->data == nullptr) {
    auto* pooled_ids =
        static_cast<uint32_t*>(arena_.allocate(ids.size() * sizeof(uint32_t), alignof(uint32_t)));
    std::copy(ids.begin(), ids.end(), pooled_ids);
    // The ids alternate between name and value, so the list has size/2 entries.
    const size_t count = ids.size() / 2;
    auto* entries = static_cast<ProfileMetadata*>(
        arena_.allocate(count * sizeof(ProfileMetadata), alignof(ProfileMetadata)));
    for (size_t i = 0; i < count; ++i)
      ::new (&entries[i]) ProfileMetadata{text_by_id_[ids[2 * i]], text_by_id_[ids[2 * i + 1]]};
    slot->data = pooled_ids;
    slot->size = static_cast<uint32_t>(ids.size());
    slot->id = static_cast<uint32_t>(list_by_id_.size());
    list_by_id_.emplace_back(entries, count);
  }
  return slot->id;
}

uint32_t ProfilePool::add_shape(const ShapeKey& key, uint32_t tag, size_t slot) {
  const auto index = static_cast<uint32_t>(shapes_.size());
  shapes_.push_back({key.phase, key.epoch, text_by_id_[key.operation],
                     static_cast<ProfileStepKind>(key.kind), text_by_id_[key.kernel],
                     list_by_id_[key.metadata]});
  // When the shapes would exceed half the slots, the caller's slot was chosen in the old table and
  // must be found again in the grown one.
  if (2 * shapes_.size() > shape_slots_.size()) {
    grow_shapes();
    const size_t mask = shape_slots_.size() - 1;
    slot = tag >> shape_shift_;
    while (shape_slots_[slot].index != kNone) slot = (slot + 1) & mask;
  }
  shape_slots_[slot] = {index, tag};
  return index;
}

void ProfilePool::grow_shapes() {
  std::vector<ShapeSlot> grown(shape_slots_.size() * 2);
  // Slots are taken from the tag's high bits, tag >> shape_shift_. Doubling the table and lowering
  // the shift by one uses one more bit, so each tag maps into the larger range.
  --shape_shift_;
  const size_t mask = grown.size() - 1;
  for (const ShapeSlot& slot : shape_slots_) {
    if (slot.index == kNone) continue;
    size_t i = slot.tag >> shape_shift_;
    while (grown[i].index != kNone) i = (i + 1) & mask;
    grown[i] = slot;
  }
  shape_slots_.swap(grown);
}

}  // namespace kiv_profile
