// Fuzzes the kernel-object path: inspect_object and its JSON, then every other reader entry point
// (section contents with decompression, segments, symbols and relocations by index), checking
// the promises the reader makes about sizes. Seeds: `kiv-fixture seeds DIR`.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "elf/inspect.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// ch_size of a compressed section that has been read successfully.
uint32_t declared_size(std::span<const uint8_t> bytes, const kiv_elf::Section& section) {
  const uint8_t* p = bytes.data() + section.offset + 4;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void exercise_reader(std::span<const uint8_t> bytes) {
  const auto parsed = kiv_elf::ElfFile::parse(bytes);
  if (!parsed.ok()) return;
  const kiv_elf::ElfFile& file = *parsed;
  for (const kiv_elf::Section& section : file.sections()) {
    // Overlapping relocation tables: both orders visit the same distinct entries, no more than
    // the tables hold.
    size_t first = 0, last = 0, total = 0;
    file.for_each_relocation(section.index, kiv_elf::Repeats::First,
                             [&](const auto&) { return ++first != 0; });
    file.for_each_relocation(section.index, kiv_elf::Repeats::Last,
                             [&](const auto&) { return ++last != 0; });
    for (const auto& table : file.relocation_tables(section.index)) total += table.size();
    check(first == last && first <= total);
    check(file.shares_entries(section.index) || first == total);

    const auto data = file.section_data(section.index);
    const auto size = file.section_data_size(section.index);
    if (!data.ok()) continue;
    check(size.ok() && *size == data->size());
    if (section.type == kiv_elf::kShtNobits)
      check(data->size() == 0);
    else if (section.flags & kiv_elf::kShfCompressed)
      check(data->size() == declared_size(bytes, section));
    else
      check(data->size() == section.size);
    for (const auto& table : file.relocation_tables(section.index)) {
      check(table.target() == section.index);
      for (size_t i = 0; i < table.size(); ++i) (void)file.symbol(table[i].symbol);
    }
  }
  for (const kiv_elf::ProgramHeader& ph : file.program_headers()) {
    const auto data = file.segment_data(ph.index);
    if (data.ok()) check(data->size() == ph.filesz);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto summary = kiv_elf::inspect_object(bytes);
  if (summary.ok()) {
    const std::string json = kiv_elf::object_summary_json(*summary);
    check(!json.empty() && json.back() == '}');
  } else {
    check(!summary.error().message().empty());
  }
  exercise_reader(bytes);
  return 0;
}
