// The tile-image linker: kernel objects in, one flat image loaded at fixed tile addresses out.
//
// link() keeps the sections reachable from the entry symbol and the other retained symbols, lays
// the allocatable ones out first-fit in the executable regions (never going back to an earlier
// region), builds the symbol table, patches every relocation and cuts the image into segments.
// It reads and writes no files; the caller owns the object buffers, which are viewed in place.
// The passes share the internals in link_passes.h, which only the linker and its tests include.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elf/elf_error.h"
#include "support/result.h"

namespace kiv_elf {

struct LinkOptions {
  // Base-relative relocation types measure from here; becomes LinkedImage::base.
  uint32_t image_base = 0;
  // Executable address ranges [start, end). Empty means [image_base, 0xFFFFFFFF).
  std::vector<std::pair<uint32_t, uint32_t>> regions;
  std::string entry_symbol;
  // Further roots: the sections defining them are kept even when nothing refers to them.
  std::vector<std::string> retained_symbols;
  // Addresses supplied by the caller; entered last, replacing object definitions of the name.
  std::map<std::string, uint32_t> externals;
};

struct LinkedSegment {
  uint32_t address = 0;
  size_t offset = 0;
  size_t size = 0;

  bool operator==(const LinkedSegment&) const = default;
};

// Symbol addresses in ascending byte-wise name order: an ordered map kept as one sorted vector,
// so that a link of many thousand symbols builds it with one sort and no node per name.
class SymbolTable {
 public:
  using value_type = std::pair<std::string, uint32_t>;
  using const_iterator = std::vector<value_type>::const_iterator;

  SymbolTable() = default;
  // Entries in any order; of two with the same name the later one wins.
  SymbolTable(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) insert_or_assign(entry.first, entry.second);
  }
  // Entries already in ascending name order, each name once.
  static SymbolTable from_sorted(std::vector<value_type> entries) {
    SymbolTable table;
    table.entries_ = std::move(entries);
    return table;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // end() when the name is absent.
  const_iterator find(std::string_view name) const {
    const auto at = lower_bound(name);
    return at != entries_.end() && at->first == name ? at : entries_.end();
  }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The address of a name known to be present; std::out_of_range otherwise.
  uint32_t at(std::string_view name) const {
    const auto found = find(name);
    if (found == end()) throw std::out_of_range("no symbol " + std::string(name));
    return found->second;
  }

  void insert_or_assign(std::string_view name, uint32_t address) {
    const auto at = lower_bound(name);
    if (at != entries_.end() && at->first == name)
      entries_[static_cast<size_t>(at - entries_.begin())].second = address;
    else
      entries_.emplace(at, std::string(name), address);
  }

  bool operator==(const SymbolTable&) const = default;

 private:
  const_iterator lower_bound(std::string_view name) const {
    return std::lower_bound(
        entries_.begin(), entries_.end(), name,
        [](const value_type& entry, std::string_view key) { return entry.first < key; });
  }

  std::vector<value_type> entries_;
};

struct LinkedImage {
  uint32_t base = 0;
  uint32_t entry = 0;
  std::vector<uint8_t> bytes;  // placed sections at their offsets, zero elsewhere
  std::vector<LinkedSegment> segments;
  SymbolTable symbols;
};

kiv_support::Result<LinkedImage, ElfError> link(std::span<const std::span<const uint8_t>> objects,
                                                const LinkOptions& options);

}  // namespace kiv_elf
