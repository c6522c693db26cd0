// The floor of `kiv-cli object-link`: read the same objects whole, parse them with the same ELF
// reader, walk every section, symbol and relocation entry, copy the contents of every allocatable
// section into one buffer and write it out. A link does all of this plus its own work.
//
//   link_floor OUTPUT OBJECTS...
#include <cstdio>
#include <string>
#include <vector>

#include "elf/elf_reader.h"
#include "elf/link.h"
#include "elf/link_passes.h"
#include "support/file.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_floor OUTPUT OBJECTS...\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> files;
  for (int i = 2; i < argc; ++i) {
    auto bytes = kiv_support::read_file(argv[i]);
    if (!bytes.ok()) {
      std::fprintf(stderr, "link_floor: read %s: %s\n", argv[i], bytes.error().message().c_str());
      return 1;
    }
    files.push_back(std::move(bytes).value());
  }

  std::vector<uint8_t> image;
  uint64_t walked = 0;  // keeps the walks observable
  for (const auto& bytes : files) {
    auto file = kiv_elf::ElfFile::parse(bytes);
    if (!file.ok()) {
      std::fprintf(stderr, "link_floor: %s\n", file.error().message().c_str());
      return 1;
    }
    for (const kiv_elf::Symbol& symbol : file->symbols()) walked += symbol.value + symbol.shndx;
    for (const kiv_elf::Section& section : file->sections()) {
      for (const kiv_elf::RelocationTable& table : file->relocation_tables(section.index))
        for (size_t i = 0, count = table.size(); i < count; ++i)
          walked += table[i].offset + table[i].symbol;
      if (section.index == 0 || !kiv_elf::is_placeable(section)) continue;
      const auto data = file->section_data(section.index);
      if (!data.ok()) return 1;
      image.insert(image.end(), data->bytes().begin(), data->bytes().end());
    }
  }
  if (!kiv_support::write_file(argv[1], image).ok()) return 1;
  return walked == 0 ? 1 : 0;
}
