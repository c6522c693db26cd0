// Device-side fixtures: secondary bootloader ELF files and configuration images.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kiv_fixtures {

// An executable with one PT_LOAD segment of `bytes` file bytes at 0x4C000 (a recognisable word
// pattern), plus optional extra segments for fixtures that show a fault.
std::vector<uint8_t> bootloader_elf(uint32_t bytes = 1000);

// A "KIVCFG1" image with the given (register, value) records.
std::vector<uint8_t> configuration_image(const std::vector<std::pair<uint32_t, uint32_t>>& writes);

}  // namespace kiv_fixtures
