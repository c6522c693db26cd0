/*
 * Interns a profile's texts, metadata lists and step shapes, each in an open-addressing table
 * found by a seeded hash, with pooled copies bump-allocated in arena blocks that never move. shape
 * is the entry point. A fingerprint cache (recent_) answers most samples, then a full hash lookup
 * in shape_slots_ runs, and only a new shape is checked and added, its texts pooled through text
 * and its metadata list through metadata. Because equal texts share one address, metadata lists
 * are hashed and compared by address and size. Shapes arrive as unchecked wire views and are
 * hashed by content.
 */
#include "package/profile_pool.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "support/text.h"

namespace kiv_package {

namespace {

constexpr size_t kBlockBytes = size_t{2} << 20;  // one huge page
constexpr size_t kFirstBlockBytes = size_t{64} << 10;

// Folds the 128-bit product: the mixing step of the step hash.
uint64_t fold(uint64_t a, uint64_t b) {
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
  explicit Hasher(uint64_t seed) : state_(seed), secret_(fold(seed ^ kOdd2, kOdd1) | 1) {}
  void word(uint64_t value) { state_ = fold(state_ ^ value ^ secret_, kOdd2); }
  void bytes(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t a, b;
    // Whole 16-byte chunks are taken only while more than 16 bytes remain, so the tail is 1 to 16
    // bytes (0 only for an empty text). Example: 20 bytes take one chunk and leave 4 in a; exactly
    // 16 bytes take no chunk and fill both a and b.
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
    // The length enters the last fold, so texts that differ only by trailing zero bytes hash apart
    // even though the zero padding makes their tails equal.
    state_ = fold(a ^ secret_ ^ text.size(), b ^ state_ ^ kOdd2);
  }
  uint64_t finish() const { return fold(state_ ^ kOdd2, secret_); }

 private:
  uint64_t state_;
  uint64_t secret_;
};

uint64_t random_seed() {
  uint64_t seed = 0;
  // getrandom is called without blocking; if it fails or returns fewer bytes, the seed falls back
  // to the local's address mixed with a constant.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = reinterpret_cast<uintptr_t>(&seed) ^ 0x9e3779b97f4a7c15ull;  // still per process
  return seed;
}

// Eight bytes of `text` from `at` (fewer, zero-padded, when the text is shorter).
uint64_t load8(std::string_view text, size_t at) {
  uint64_t v = 0;
  if (at < text.size()) std::memcpy(&v, text.data() + at, std::min<size_t>(8, text.size() - at));
  return v;
}

// Three windows of a text, and its length.
uint64_t sketch(std::string_view text) {
  const size_t n = text.size();
  // A text of up to 8 bytes is taken whole, with its length in the top byte. Longer texts take
  // windows at the start, middle and end (for 20 bytes at 0, 6 and 12), rotated apart so that
  // equal windows do not cancel in the xor.
  if (n <= 8) return load8(text, 0) ^ n << 56;
  return load8(text, 0) ^ std::rotl(load8(text, (n - 8) / 2), 21) ^
         std::rotl(load8(text, n - 8), 42) ^ n << 56;
}

// Feeds only the recent_ cache. It reads at most 24 bytes of each text and is never trusted,
// because shape() verifies every hit with same_shape.
uint64_t fingerprint(const ShapeParts& parts) {
  uint64_t f = fold(uint64_t{parts.phase} << 32 | parts.epoch,
                    kOdd1 ^ (uint64_t{parts.kind} << 32 | parts.metadata.size()));
  f = fold(f ^ sketch(parts.operation), kOdd2 ^ sketch(parts.kernel));
  for (const ProfileMetadata& e : parts.metadata)
    f = fold(f ^ sketch(e.name), kOdd1 ^ sketch(e.value));
  return f;
}

bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  // Example: 12 bytes compare the words at 0 and 4, which together cover every byte.
  if (n >= 8 && n <= 16) {
    // Two overlapping words cover the text: no call for the usual short names.
    return load8(a, 0) == load8(b, 0) && load8(a, n - 8) == load8(b, n - 8);
  }
  // The n == 0 test avoids memcmp on views whose data may be null.
  return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}

ShapeParts parts_of(const StepShape& shape) {
  return {shape.phase,     shape.epoch,  static_cast<uint16_t>(shape.kind),
          shape.operation, shape.kernel, shape.metadata};
}

bool same_shape(const StepShape& shape, const ShapeParts& parts) {
  // The integer fields are compared before any text.
  if (shape.phase != parts.phase || shape.epoch != parts.epoch ||
      static_cast<uint16_t>(shape.kind) != parts.kind ||
      !same_text(shape.operation, parts.operation) || !same_text(shape.kernel, parts.kernel) ||
      shape.metadata.size() != parts.metadata.size())
    return false;
  for (size_t i = 0; i < parts.metadata.size(); ++i)
    if (!same_text(shape.metadata[i].name, parts.metadata[i].name) ||
        !same_text(shape.metadata[i].value, parts.metadata[i].value))
      return false;
  return true;
}

kiv_support::Result<void, PackageError> check_text(std::string_view text) {
  const size_t valid = kiv_support::utf8_valid_up_to(text);
  // Utf8Error carries what utf8_valid_up_to returned when it stopped short of the end.
  if (valid != text.size()) return kiv_support::err(Utf8Error(valid));
  return {};
}

}  // namespace

ProfilePool::ProfilePool() : seed_(random_seed()) {}

void* ProfilePool::Arena::allocate(size_t bytes, size_t align) {
  // The pad aligns next_ upward; with no block yet it is 0 and the block branch is taken.
  const size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  if (next_ == nullptr || bytes + pad > left_) {
    // Small first blocks keep a small profile's pool small; later ones fill a huge page.
    const size_t block_bytes =
        blocks_.size() < 5 ? kFirstBlockBytes << blocks_.size() : kBlockBytes;
    auto block = PageBuffer::allocate(std::max(bytes, block_bytes));
    // allocate returns a bare pointer, so a failed block is reported by throwing bad_alloc.
    if (!block) throw std::bad_alloc();
    blocks_.push_back(std::move(block).value());
    next_ = blocks_.back().data();
    left_ = blocks_.back().size();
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
  // Tables stay power-of-two sized and at most half full, so masking replaces modulo and every
  // probe reaches an empty slot. The growth check runs before the lookup, even for a value already
  // present: with 1024 slots and 512 used, the next call grows the table to 2048.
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
    // Stored hashes are compared first, so equal runs only on likely matches.
    if (table[i].hash == hash && equal(table[i])) return &table[i];
    i = (i + 1) & (table.size() - 1);
  }
  // used counts the claimed slot before the caller fills it; a caller that abandons the slot must
  // clear its hash and decrement used, as text does.
  ++used;
  table[i].hash = hash;
  return &table[i];  // empty: the caller fills it
}

uint64_t ProfilePool::text_hash(std::string_view text) const {
  Hasher h(seed_);
  h.bytes(text);
  return h.finish();
}

kiv_support::Result<std::string_view, PackageError> ProfilePool::text(std::string_view text) {
  // Empty texts are not pooled; all of them return a default view.
  if (text.empty()) return std::string_view();
  Slot* slot = find(texts_, texts_used_, text_hash(text), [&](const Slot& s) {
    return same_text({static_cast<const char*>(s.data), s.size}, text);
  });
  if (slot->data == nullptr) {
    // Only a text new to the pool is checked, so each distinct text is validated once however many
    // samples repeat it.
    if (auto checked = check_text(text); !checked) {
      // Leave the slot as it was found: empty.
      slot->hash = 0;
      --texts_used_;
      return kiv_support::err(std::move(checked).error());
    }
    // The copy lives in an arena block that never moves, so the returned view stays valid as the
    // table and the arena grow.
    char* copy = static_cast<char*>(arena_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    slot->data = copy;
    slot->size = text.size();
  }
  return std::string_view(static_cast<const char*>(slot->data), slot->size);
}

std::span<const ProfileMetadata> ProfilePool::metadata(std::span<const ProfileMetadata> entries) {
  if (entries.empty()) return {};
  // Entry texts are pooled, so equal lists hold equal addresses.
  Hasher h(seed_);
  for (const ProfileMetadata& e : entries) {
    h.word(reinterpret_cast<uintptr_t>(e.name.data()) ^ e.name.size());
    h.word(reinterpret_cast<uintptr_t>(e.value.data()) ^ e.value.size());
  }
  Slot* slot = find(lists_, lists_used_, h.finish(), [&](const Slot& s) {
    // Equality also compares only addresses and sizes, so a list is matched only by lists built
    // from the same pooled texts.
    if (s.size != entries.size()) return false;
    const auto* pooled = static_cast<const ProfileMetadata*>(s.data);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (pooled[i].name.data() != entries[i].name.data() ||
          pooled[i].name.size() != entries[i].name.size() ||
          pooled[i].value.data() != entries[i].value.data() ||
          pooled[i].value.size() != entries[i].value.size())
        return false;
    }
    return true;
  });
  if (slot->data == nullptr) {
    auto* copy = static_cast<ProfileMetadata*>(
        arena_.allocate(entries.size() * sizeof(ProfileMetadata), alignof(ProfileMetadata)));
    // ProfileMetadata holds two views, so this copies pointers into the pool, not the texts
    // themselves.
    std::uninitialized_copy(entries.begin(), entries.end(), copy);
    slot->data = copy;
    slot->size = entries.size();
  }
  return {static_cast<const ProfileMetadata*>(slot->data), slot->size};
}

kiv_support::Result<uint32_t, PackageError> ProfilePool::shape(const ShapeParts& parts) {
  // recent is the slot of recent_ picked by the fingerprint's low bits. A hit still goes through
  // same_shape, so a fingerprint collision only costs the full lookup.
  uint32_t& recent = recent_[fingerprint(parts) & (recent_.size() - 1)];
  if (recent != kNone && same_shape(shapes_[recent], parts)) return recent;
  const uint64_t h = hash(parts);
  uint32_t index = find_shape(parts, h);
  if (index == kNone) {
    // On an error, recent_ and shapes_ are left unchanged, though texts pooled before the failure
    // stay in the pool.
    KIV_TRY(index, add_shape(parts, h));
  }
  recent = index;
  // Once the shapes outnumber a quarter of the slots, recent_ grows fourfold and is emptied: with
  // 1024 slots, the 257th shape makes it 4096, up to 65536. This comes after recent is written, so
  // no reference into the old vector is used afterwards.
  if (shapes_.size() * 4 > recent_.size() && recent_.size() < kMaxRecent)
    recent_.assign(recent_.size() * 4, kNone);  // only a cache: start it afresh
  return index;
}

uint64_t ProfilePool::hash(const ShapeParts& parts) const {
  Hasher h(seed_);
  // Hashing by content rather than address lets raw wire parts and pooled shapes (through parts_of
  // in grow_shapes) reach the same value under the same seed.
  h.word(uint64_t{parts.phase} << 32 | parts.epoch);
  h.word(uint64_t{parts.kind} << 32 | parts.metadata.size());
  h.bytes(parts.operation);
  h.bytes(parts.kernel);
  for (const ProfileMetadata& e : parts.metadata) {
    h.bytes(e.name);
    h.bytes(e.value);
  }
  return h.finish();
}

uint32_t ProfilePool::find_shape(const ShapeParts& parts, uint64_t hash) const {
  const size_t mask = shape_slots_.size() - 1;
  // add_shape keeps shape_slots_ at most half full, so an empty slot ends every probe.
  for (size_t i = hash & mask; shape_slots_[i] != kNone; i = (i + 1) & mask)
    if (same_shape(shapes_[shape_slots_[i]], parts)) return shape_slots_[i];
  return kNone;
}

kiv_support::Result<void, PackageError> ProfilePool::check(const ShapeParts& parts) const {
  KIV_TRY_VOID(check_text(parts.operation));
  if (parts.kind > static_cast<uint16_t>(ProfileStepKind::Idle))
    return kiv_support::err(NotInSchema(parts.kind));
  KIV_TRY_VOID(check_text(parts.kernel));
  for (const ProfileMetadata& e : parts.metadata) {
    KIV_TRY_VOID(check_text(e.name));
    KIV_TRY_VOID(check_text(e.value));
  }
  return {};
}

void ProfilePool::grow_shapes() {
  // Slots hold only indices, so each shape's hash is recomputed from its pooled parts.
  std::vector<uint32_t> grown(shape_slots_.size() * 2, kNone);
  const size_t mask = grown.size() - 1;
  for (uint32_t index = 0; index < shapes_.size(); ++index) {
    size_t i = hash(parts_of(shapes_[index])) & mask;
    while (grown[i] != kNone) i = (i + 1) & mask;
    grown[i] = index;
  }
  shape_slots_.swap(grown);
}

kiv_support::Result<uint32_t, PackageError> ProfilePool::add_shape(const ShapeParts& parts,
                                                                   uint64_t hash) {
  StepShape shape;
  shape.phase = parts.phase;
  shape.epoch = parts.epoch;
  // The operation is pooled before the kind is checked, matching the error order of check.
  KIV_TRY(shape.operation, text(parts.operation));
  if (parts.kind > static_cast<uint16_t>(ProfileStepKind::Idle))
    return kiv_support::err(NotInSchema(parts.kind));
  shape.kind = static_cast<ProfileStepKind>(parts.kind);
  KIV_TRY(shape.kernel, text(parts.kernel));
  // metadata() copies the entries into the arena, so scratch_ can be cleared and reused for the
  // next shape.
  scratch_.clear();
  for (const ProfileMetadata& e : parts.metadata) {
    KIV_TRY(const std::string_view name, text(e.name));
    KIV_TRY(const std::string_view value, text(e.value));
    scratch_.push_back({name, value});
  }
  shape.metadata = metadata(scratch_);

  // The table grows before the push, so grow_shapes rehashes only the shapes already present, and
  // the new one then finds a free slot.
  if (2 * (shapes_.size() + 1) > shape_slots_.size()) grow_shapes();
  // A shape's index is its position in shapes_, the vector that shapes() returns.
  const auto index = static_cast<uint32_t>(shapes_.size());
  shapes_.push_back(shape);
  const size_t mask = shape_slots_.size() - 1;
  size_t i = hash & mask;
  while (shape_slots_[i] != kNone) i = (i + 1) & mask;
  shape_slots_[i] = index;
  return index;
}

}  // namespace kiv_package
