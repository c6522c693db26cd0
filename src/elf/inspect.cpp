/*
 * Checks that a buffer holds a little-endian ELF32 object for the Brennock machine, parses it with
 * ElfFile and reduces it to an ObjectSummary of section names, sorted defined and undefined symbol
 * names and the relocation types in use. is_definition sorts out which symbols count as defined,
 * and object_summary_json renders the summary with its arrays in field order.
 */
#include "elf/inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "support/little_endian.h"
#include "support/text.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;

namespace {

constexpr size_t kIdentMinimum = 20;  // up to and including e_machine

void append_string_array(std::string& out, std::string_view key,
                         std::span<const std::string> items) {
  fmt::format_to(std::back_inserter(out), "  \"{}\": ", key);
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    ";
    kiv_support::append_json_string(out, items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

}  // namespace

bool is_definition(const Symbol& symbol) {
  if (symbol.shndx == kShnUndef) return false;
  // Symbols in reserved indices such as absolute or common ones are dropped, but SHN_XINDEX passes
  // because its real section lives in the extended index table.
  if (symbol.shndx >= kShnLoReserve && symbol.shndx != kShnXindex) return false;
  if (symbol.type == kSttObject || symbol.type == kSttFunc) return true;
  if (symbol.type != kSttNotype) return false;
  if (symbol.binding != kStbLocal) return true;
  // Example: a local untyped "$x" is a mapping symbol and is rejected, while a local untyped
  // "loop", or one with no readable name, counts as a definition.
  return !(symbol.name && symbol.name->starts_with('$'));
}

Result<ObjectSummary, ElfError> inspect_object(std::span<const uint8_t> bytes) {
  if (bytes.size() < kIdentMinimum || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F' || bytes[4] != kElfClass32 || bytes[5] != kElfData2Lsb)
    return err(ElfError::link("kernel object is not little-endian ELF32"));
  // The size check above guarantees bytes 18 and 19 exist, so this load always yields a value.
  const uint16_t machine = *kiv_support::load_le16(bytes, 18);
  if (machine != kMachineBrennock)
    return err(ElfError::link(fmt::format("ELF machine 0x{:x} is not Brennock", machine)));

  // The raw checks run first so that a wrong class or machine gets these specific messages rather
  // than the general reader's error.
  KIV_TRY(const ElfFile file, ElfFile::parse(bytes));

  ObjectSummary summary;
  summary.architecture = "Brennock";

  for (const Symbol& symbol : file.symbols()) {
    if (!symbol.name || symbol.name->empty() || symbol.type == kSttFile) continue;
    // Undefined symbols are listed whatever their type; others must pass is_definition, so
    // absolute or common symbols land in neither list.
    if (symbol.shndx == kShnUndef)
      summary.undefined_symbols.emplace_back(*symbol.name);
    else if (is_definition(symbol))
      summary.defined_symbols.emplace_back(*symbol.name);
  }
  // Sorting keeps duplicates, so two locals with one name both appear.
  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  // r_type is eight bits wide, so a flag per value collects them in order without repeats.
  std::array<bool, 256> used{};
  // Entries that overlapping relocation sections share are looked at once.
  for (const Section& section :
       file.sections().subspan(std::min<size_t>(1, file.sections().size())))
    file.for_each_relocation(section.index, Repeats::First, [&](const Relocation& relocation) {
      // The type is eight bits wide, so the index always stays inside the array.
      used[relocation.type] = true;
      return true;
    });
  for (uint32_t type = 0; type < used.size(); ++type)
    if (used[type]) summary.relocation_types.push_back(type);

  for (const Section& section : file.sections())
    if (section.index != 0 && section.name) summary.sections.emplace_back(*section.name);

  return summary;
}

std::string object_summary_json(const ObjectSummary& summary) {
  std::string out = "{\n  \"architecture\": ";
  kiv_support::append_json_string(out, summary.architecture);
  out += ",\n";
  append_string_array(out, "sections", summary.sections);
  out += ",\n";
  append_string_array(out, "defined_symbols", summary.defined_symbols);
  out += ",\n";
  append_string_array(out, "undefined_symbols", summary.undefined_symbols);
  out += ",\n  \"relocation_types\": ";
  if (summary.relocation_types.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    // Types are printed as bare numbers, with a comma after each but the last.
    for (size_t i = 0; i < summary.relocation_types.size(); ++i)
      fmt::format_to(std::back_inserter(out), "    {}{}", summary.relocation_types[i],
                     i + 1 < summary.relocation_types.size() ? ",\n" : "\n");
    out += "  ]";
  }
  out += "\n}";
  return out;
}

}  // namespace kiv_elf
