// Names to values for the linker's lookups by name: one vector sorted by name and searched by
// bisection. A hash table over names taken from the input degrades to a linear scan per lookup
// when the names are chosen to collide; sorting costs O(n log n) comparisons whatever the names.
// The names are views, into the objects' string tables or the caller's options, and must
// outlive the table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv_elf {

template <class Value>
class NameTable {
 public:
  struct Entry {
    std::string_view name;
    Value value;
  };

  // `entries` in the order they were met. Of a repeated name the first entry counts; the
  // repeat met first is kept for first_repeat().
  explicit NameTable(const std::vector<Entry>& entries) {
    sorted_.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
      sorted_.push_back({entries[i], static_cast<uint32_t>(i)});
    std::sort(sorted_.begin(), sorted_.end(), [](const Sorted& a, const Sorted& b) {
      const int c = a.entry.name.compare(b.entry.name);
      return c != 0 ? c < 0 : a.order < b.order;
    });
    // Keep the first of each name. Every later one is a repeat; the earliest of them all is the
    // one a walk inserting in order would have found first.
    size_t kept = 0;
    for (size_t i = 0; i < sorted_.size(); ++i) {
      if (kept != 0 && sorted_[kept - 1].entry.name == sorted_[i].entry.name) {
        if (!repeat_ || sorted_[i].order < repeat_order_) {
          repeat_ = sorted_[i].entry;
          repeat_order_ = sorted_[i].order;
        }
        continue;
      }
      sorted_[kept++] = sorted_[i];
    }
    sorted_.resize(kept);
  }

  // The entry whose name an earlier entry already had, the first such in the order met.
  const std::optional<Entry>& first_repeat() const { return repeat_; }

  const Value* find(std::string_view name) const {
    const auto at = position(name);
    return at ? &sorted_[*at].entry.value : nullptr;
  }
  // A compact handle for value_at(): the name's position in the table.
  std::optional<uint32_t> position(std::string_view name) const {
    const auto at =
        std::lower_bound(sorted_.begin(), sorted_.end(), name,
                         [](const Sorted& s, std::string_view key) { return s.entry.name < key; });
    if (at == sorted_.end() || at->entry.name != name) return std::nullopt;
    return static_cast<uint32_t>(at - sorted_.begin());
  }
  const Value& value_at(uint32_t position) const { return sorted_[position].entry.value; }

 private:
  struct Sorted {
    Entry entry;
    uint32_t order;
  };

  std::vector<Sorted> sorted_;
  std::optional<Entry> repeat_;
  uint32_t repeat_order_ = 0;
};

}  // namespace kiv_elf
