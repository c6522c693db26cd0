// A hash table from symbol names to values for the linker's lookups by name: open addressing over
// a power-of-two table of positions into the entries, so that it allocates nothing per name. The
// names are views, into the objects' string tables or the caller's options, and must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv_elf {

template <class Value>
class NameTable {
 public:
  // Room for `expected` names; inserting more is a programming error.
  explicit NameTable(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, 0);
    entries_.reserve(expected);
  }

  // False, and nothing changes, when the name is there already.
  bool insert(std::string_view name, Value value) {
    uint32_t& slot = slots_[slot_of(name)];
    if (slot != 0) return false;
    entries_.push_back({name, value});
    slot = static_cast<uint32_t>(entries_.size());
    return true;
  }
  void insert_or_assign(std::string_view name, Value value) {
    const uint32_t slot = slots_[slot_of(name)];
    if (slot != 0)
      entries_[slot - 1].value = value;
    else
      insert(name, value);
  }

  const Value* find(std::string_view name) const {
    const uint32_t slot = slots_[slot_of(name)];
    return slot == 0 ? nullptr : &entries_[slot - 1].value;
  }
  // The name's position in insertion order, a compact handle for value_at().
  std::optional<uint32_t> position(std::string_view name) const {
    const uint32_t slot = slots_[slot_of(name)];
    return slot == 0 ? std::nullopt : std::optional<uint32_t>(slot - 1);
  }
  const Value& value_at(uint32_t position) const { return entries_[position].value; }

 private:
  struct Entry {
    std::string_view name;
    Value value;
  };

  // FNV-1a: symbol names are short, and this needs no call.
  static uint64_t hash(std::string_view name) {
    uint64_t h = 0xCBF29CE484222325;
    for (const char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3;
    return h;
  }

  // The slot holding `name`, or the empty slot where it belongs. The table is never more than
  // half full, so the probe ends.
  size_t slot_of(std::string_view name) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(name) & mask;; i = (i + 1) & mask)
      if (slots_[i] == 0 || entries_[slots_[i] - 1].name == name) return i;
  }

  std::vector<uint32_t> slots_;  // 0: empty; otherwise 1 + position in entries_
  std::vector<Entry> entries_;
};

}  // namespace kiv_elf
