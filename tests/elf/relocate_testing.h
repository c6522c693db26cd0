// Bounds-checked reads and writes of a linked image, as the relocation tests use them to set up
// and inspect fields: the same bounds rule as the relocation engine, with its error text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "elf/relocate.h"
#include "support/little_endian.h"

namespace kiv_elf_testing {

// The little-endian word at `offset`; "relocation outside section" when it is not all inside.
inline kiv_support::Result<uint32_t, kiv_elf::ElfError> read_u32(std::span<const uint8_t> image,
                                                                 kiv_elf::ImageOffset offset) {
  const auto word = kiv_support::load_le32(image, static_cast<size_t>(offset));
  if (!word) return kiv_support::err(kiv_elf::ElfError::link("relocation outside section"));
  return *word;
}

// Copies `bytes` to `offset`, or fails with "relocation outside section" and writes nothing.
inline kiv_support::Result<void, kiv_elf::ElfError> write(std::span<uint8_t> image,
                                                          kiv_elf::ImageOffset offset,
                                                          std::span<const uint8_t> bytes) {
  const auto at = static_cast<size_t>(offset);
  if (!kiv_support::fits(image.size(), at, bytes.size()))
    return kiv_support::err(kiv_elf::ElfError::link("relocation outside section"));
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
  return {};
}

}  // namespace kiv_elf_testing
