// Finding where a section was placed, and the alignment arithmetic of placement.
//
// Relocations and symbols ask for the placement of their section once each, so a link of many
// sections asks many times: PlacementIndex answers by table lookup instead of scanning for the
// first entry recorded for the section.
#include <fmt/format.h>

#include <limits>

#include "elf/link_passes.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;

namespace {

ElfError discarded() {
  return ElfError::link("symbol refers to discarded section");
}

}  // namespace

PlacementIndex::PlacementIndex(std::span<const PlacedSection> placements)
    : placements_(placements) {
  for (size_t i = 0; i < placements.size(); ++i) {
    const PlacedSection& placed = placements[i];
    if (placed.object_index >= first_.size()) first_.resize(placed.object_index + 1);
    std::vector<size_t>& sections = first_[placed.object_index];
    if (placed.section_index >= sections.size()) sections.resize(placed.section_index + 1, kNone);
    if (sections[placed.section_index] == kNone) sections[placed.section_index] = i;
  }
}

Result<PlacedSection, ElfError> PlacementIndex::find(size_t object_index,
                                                     uint32_t section_index) const {
  if (const PlacedSection* placed = lookup(object_index, section_index)) return *placed;
  return err(discarded());
}

Result<size_t, ElfError> align(size_t value, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    return err(ElfError::link("non-power-of-two section alignment"));
  size_t sum = 0;
  if (__builtin_add_overflow(value, alignment - 1, &sum))
    return err(ElfError::link("alignment overflow"));
  return sum & ~(alignment - 1);
}

Result<uint32_t, ElfError> align_address(uint32_t address, size_t alignment) {
  KIV_TRY(const size_t aligned, align(address, alignment));
  if (aligned > std::numeric_limits<uint32_t>::max())
    return err(ElfError::link("aligned address overflow"));
  return static_cast<uint32_t>(aligned);
}

}  // namespace kiv_elf
