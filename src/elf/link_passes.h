// The linker's passes and what they share: the set of kept sections (reachable.cpp), where each
// section was placed and the alignment arithmetic of placement (placement.cpp), and which symbols
// and sections take part at all. Private to src/elf: link.h is the linker's interface; this header
// is included only by the pass files, their tests and benchmarks.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"
#include "support/result.h"

namespace kiv_elf {

// Where one kept section went: its tile address and its offset in the image's bytes.
struct PlacedSection {
  size_t object_index = 0;
  uint32_t section_index = 0;
  uint32_t address = 0;
  size_t offset = 0;  // in LinkedImage::bytes
  size_t size = 0;

  bool operator==(const PlacedSection&) const = default;
};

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
