// The tile-image linker: kernel objects in, one flat image loaded at fixed tile addresses out.
//
// link() keeps the sections reachable from the entry symbol and the other retained symbols, lays
// the allocatable ones out first-fit in the executable regions (never going back to an earlier
// region), builds the symbol table, patches every relocation and cuts the image into segments.
// It reads and writes no files; the caller owns the object buffers, which are viewed in place.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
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

// Symbol addresses in name order; looked up by string_view as well.
using SymbolTable = std::map<std::string, uint32_t, std::less<>>;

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

// The sections reachable through relocations from the sections that define the roots (global or
// weak definitions, looked up across all objects).
kiv_support::Result<std::set<SectionId>, ElfError> reachable_sections(
    std::span<const ElfFile> objects, std::span<const std::string> root_symbols);

// The first entry for this section; "symbol refers to discarded section" when there is none.
// A linear scan: link() asks through a PlacementIndex, which gives the same answer.
kiv_support::Result<PlacedSection, ElfError> placement(std::span<const PlacedSection> placements,
                                                       size_t object_index, uint32_t section_index);

// placement() by hash lookup instead of a scan: the first entry for each section is indexed.
class PlacementIndex {
 public:
  explicit PlacementIndex(std::span<const PlacedSection> placements);
  kiv_support::Result<PlacedSection, ElfError> find(size_t object_index,
                                                    uint32_t section_index) const;
  // nullptr when the section was not placed.
  const PlacedSection* lookup(size_t object_index, uint32_t section_index) const;

 private:
  struct Hash {
    size_t operator()(const SectionId& id) const {
      return std::hash<uint64_t>()((uint64_t{id.section} << 32) ^ id.object);
    }
  };
  struct Equal {
    bool operator()(const SectionId& a, const SectionId& b) const { return a == b; }
  };
  std::span<const PlacedSection> placements_;
  std::unordered_map<SectionId, size_t, Hash, Equal> first_;
};

// `value` rounded up to a multiple of `alignment`, a power of two; "non-power-of-two section
// alignment" otherwise, "alignment overflow" when the rounding overflows.
kiv_support::Result<size_t, ElfError> align(size_t value, size_t alignment);
// align() of an address; "aligned address overflow" when the result leaves 32 bits.
kiv_support::Result<uint32_t, ElfError> align_address(uint32_t address, size_t alignment);

// Symbol kinds as the linker sees them.
// A regular section index: neither undefined nor in the reserved range 0xFF00..0xFFFF.
bool has_regular_section(const Symbol& symbol);
// A section the linker gives an address: allocated PROGBITS other than TLS data, or NOBITS
// other than TLS.
bool is_placeable(const Section& section);

}  // namespace kiv_elf
