/*
 * Builds test byte images without a device: an executable with one segment of patterned bytes via
 * ElfWriter, and a configuration image holding a tag, a record count and little-endian (register,
 * value) records.
 */
#include "tools/device_fixtures.h"

#include <cstring>

#include "tools/elf_writer.h"

namespace kiv_fixtures {

std::vector<uint8_t> bootloader_elf(uint32_t bytes) {
  ElfWriter w;
  w.header.type = kiv_elf::kEtExec;
  w.header.entry = 0x4C000;
  std::vector<uint8_t> code(bytes);
  // Byte i is (i * 13 + 7) mod 256, so bytes 0, 1 and 20 are 7, 20 and 11.
  for (uint32_t i = 0; i < bytes; ++i) code[i] = static_cast<uint8_t>(i * 13 + 7);
  w.add_segment({.vaddr = 0x4C000, .data = code});
  return w.finish();
}

std::vector<uint8_t> configuration_image(const std::vector<std::pair<uint32_t, uint32_t>>& writes) {
  // Twelve header bytes, then eight per record: two writes give 28 bytes, with the second record's
  // register at 20 and its value at 24.
  std::vector<uint8_t> image(12 + 8 * writes.size());
  std::memcpy(image.data(), "KIVCFG1", 8);
  auto put = [&](size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) image[at + k] = static_cast<uint8_t>(value >> (8 * k));
  };
  put(8, static_cast<uint32_t>(writes.size()));
  for (size_t k = 0; k < writes.size(); ++k) {
    put(12 + 8 * k, writes[k].first);
    put(16 + 8 * k, writes[k].second);
  }
  return image;
}

}  // namespace kiv_fixtures
