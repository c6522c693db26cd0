#include "package/profile_pool.h"

#include <cstring>
#include <functional>

namespace kiv_package {

namespace {

constexpr size_t kBlockBytes = size_t{64} << 10;

// Length of the longest valid UTF-8 prefix of `text` (overlong forms, surrogates and code
// points above U+10FFFF are invalid).
size_t utf8_valid_up_to(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return n;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

template <class T>
T* ProfilePool::Arena<T>::allocate(size_t count) {
  if (count > left_) {
    const size_t block = std::max(count, kBlockBytes / sizeof(T));
    blocks_.push_back(std::make_unique<T[]>(block));
    next_ = blocks_.back().get();
    left_ = block;
  }
  T* out = next_;
  next_ += count;
  left_ -= count;
  return out;
}

template <class Equal>
ProfilePool::Slot* ProfilePool::find(std::vector<Slot>& table, size_t& used, uint64_t hash,
                                     const Equal& equal) {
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
    if (table[i].hash == hash && equal(table[i])) return &table[i];
    i = (i + 1) & (table.size() - 1);
  }
  ++used;
  table[i].hash = hash;
  return &table[i];  // empty: the caller fills it
}

kiv_support::Result<std::string_view, PackageError> ProfilePool::text(std::string_view text) {
  if (text.empty()) return std::string_view();
  const uint64_t hash = std::hash<std::string_view>()(text);
  Slot* slot = find(texts_, texts_used_, hash, [&](const Slot& s) {
    return s.size == text.size() && std::memcmp(s.data, text.data(), text.size()) == 0;
  });
  if (slot->data == nullptr) {
    const size_t valid = utf8_valid_up_to(text);
    if (valid != text.size()) {
      // Leave the slot as it was found: empty.
      slot->hash = 0;
      --texts_used_;
      return kiv_support::err(Utf8Error(valid));
    }
    char* copy = chars_.allocate(text.size());
    std::memcpy(copy, text.data(), text.size());
    slot->data = copy;
    slot->size = text.size();
  }
  return std::string_view(static_cast<const char*>(slot->data), slot->size);
}

std::span<const ProfileMetadata> ProfilePool::metadata(std::span<const ProfileMetadata> entries) {
  if (entries.empty()) return {};
  // Entry texts are pooled, so equal lists hold equal addresses.
  uint64_t hash = entries.size();
  for (const ProfileMetadata& e : entries) {
    hash = mix(hash, reinterpret_cast<uintptr_t>(e.name.data()) ^ e.name.size());
    hash = mix(hash, reinterpret_cast<uintptr_t>(e.value.data()) ^ e.value.size() << 32);
  }
  Slot* slot = find(lists_, lists_used_, hash, [&](const Slot& s) {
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
    ProfileMetadata* copy = entries_.allocate(entries.size());
    std::copy(entries.begin(), entries.end(), copy);
    slot->data = copy;
    slot->size = entries.size();
  }
  return {static_cast<const ProfileMetadata*>(slot->data), slot->size};
}

}  // namespace kiv_package
