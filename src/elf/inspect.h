// Inspection of kernel objects: checks that a buffer is a relocatable ELF32 little-endian object
// for the Brennock core and summarises its sections, symbols and relocation types.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf/elf_error.h"
#include "elf/elf_reader.h"
#include "support/result.h"

namespace kiv_elf {

struct ObjectSummary {
  std::string architecture;                    // always "Brennock"
  std::vector<std::string> sections;           // header order, unreadable names left out
  std::vector<std::string> defined_symbols;    // byte-wise ascending, duplicates kept
  std::vector<std::string> undefined_symbols;  // byte-wise ascending, duplicates kept
  std::vector<uint32_t> relocation_types;      // ascending, each once

  bool operator==(const ObjectSummary&) const = default;
};

// Whether the object defines this symbol: it lives in a real section (not undefined, not a
// reserved index other than the extended-index escape) and is an object, a function, or an
// untyped symbol other than a local one named "$..." (the assembler's mapping symbols).
bool is_definition(const Symbol& symbol);

// Reads only `bytes`; the ELF class, encoding and machine are checked on the raw bytes before
// the ELF reader sees them.
kiv_support::Result<ObjectSummary, ElfError> inspect_object(std::span<const uint8_t> bytes);

// Pretty JSON with two-space indentation, keys in field order, empty arrays as []; no trailing
// line feed.
std::string object_summary_json(const ObjectSummary& summary);

}  // namespace kiv_elf
