// The placement lookup done the plain way, by scanning, for checking PlacementIndex against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "elf/link_passes.h"

namespace kiv_elf_testing {

// The first entry for this section; "symbol refers to discarded section" when there is none.
inline kiv_support::Result<kiv_elf::PlacedSection, kiv_elf::ElfError> placement(
    std::span<const kiv_elf::PlacedSection> placements, size_t object_index,
    uint32_t section_index) {
  for (const kiv_elf::PlacedSection& placed : placements)
    if (placed.object_index == object_index && placed.section_index == section_index) return placed;
  return kiv_support::err(kiv_elf::ElfError::link("symbol refers to discarded section"));
}

}  // namespace kiv_elf_testing
