// The tile-image linker: kernel objects in, one flat image loaded at fixed tile addresses out.
//
// link() keeps the sections reachable from the entry symbol and the other retained symbols, lays
// the allocatable ones out first-fit in the executable regions (never going back to an earlier
// region), builds the symbol table, patches every relocation and cuts the image into segments.
// It reads and writes no files; the caller owns the object buffers, which are viewed in place.
#pragma once

#include <algorithm>
#include <compare>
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
#include "elf/elf_reader.h"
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

struct PlacedSection {
  size_t object_index = 0;
  uint32_t section_index = 0;
  uint32_t address = 0;
  size_t offset = 0;  // in LinkedImage::bytes
  size_t size = 0;

  bool operator==(const PlacedSection&) const = default;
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

// A section of one of the linked objects: (object index, section header index).
struct SectionId {
  size_t object = 0;
  uint32_t section = 0;

  auto operator<=>(const SectionId&) const = default;
};

// A set of sections of the linked objects: one mark per section header of each object.
class SectionSet {
 public:
  SectionSet() = default;
  // Empty, with room for every section of these objects.
  explicit SectionSet(std::span<const ElfFile> objects);

  // False for a section the objects do not have.
  bool contains(SectionId id) const;
  // Adds a section the objects have; false when it was there already.
  bool insert(SectionId id);
  size_t size() const { return size_; }
  // The members in ascending order.
  std::vector<SectionId> items() const;

 private:
  std::vector<std::vector<uint8_t>> marks_;  // [object][section]
  size_t size_ = 0;
};

// The sections reachable through relocations from the sections that define the roots (global or
// weak definitions, looked up across all objects).
kiv_support::Result<SectionSet, ElfError> reachable_sections(
    std::span<const ElfFile> objects, std::span<const std::string> root_symbols);

// Where a section was placed: the first entry for it, found by table lookup, indexed by object
// and section index (the table of an object is as long as its largest placed index).
class PlacementIndex {
 public:
  explicit PlacementIndex(std::span<const PlacedSection> placements);
  kiv_support::Result<PlacedSection, ElfError> find(size_t object_index,
                                                    uint32_t section_index) const;
  // nullptr when the section was not placed.
  const PlacedSection* lookup(size_t object_index, uint32_t section_index) const {
    if (object_index >= first_.size() || section_index >= first_[object_index].size())
      return nullptr;
    const size_t position = first_[object_index][section_index];
    return position == kNone ? nullptr : &placements_[position];
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  std::span<const PlacedSection> placements_;
  std::vector<std::vector<size_t>> first_;  // [object][section] -> position in placements_
};

// `value` rounded up to a multiple of `alignment`, a power of two; "non-power-of-two section
// alignment" otherwise, "alignment overflow" when the rounding overflows.
kiv_support::Result<size_t, ElfError> align(size_t value, size_t alignment);
// align() of an address; "aligned address overflow" when the result leaves 32 bits.
kiv_support::Result<uint32_t, ElfError> align_address(uint32_t address, size_t alignment);

// The symbol names a section: an ordinary index (neither undefined nor in the reserved range
// 0xFF00..0xFFFF), or SHN_XINDEX with the index in the extended-index table.
inline bool has_regular_section(const Symbol& symbol) {
  return symbol.section != 0;
}
// A section the linker gives an address: allocated PROGBITS other than TLS data, or NOBITS
// other than TLS.
inline bool is_placeable(const Section& section) {
  const bool tls = section.flags & kShfTls;
  if (section.type == kShtProgbits)
    return (section.flags & kShfAlloc) && !(tls && !(section.flags & kShfExecinstr));
  return section.type == kShtNobits && !tls;
}

}  // namespace kiv_elf
