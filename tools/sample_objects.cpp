/*
 * Builds small ELF files as fuzz seeds for the object inspector. Each one targets a separate case:
 * REL and RELA relocations, an executable with program headers, a compressed section, a full range
 * of symbol kinds, extended header indices and an object without a symbol table.
 * sample_kernel_object is shared and also appears among the link fuzz seeds. Every builder adds
 * sections first, then symbols that refer to their indices, then relocations, and finally calls
 * finish.
 */
#include "tools/sample_objects.h"

#include "tools/elf_writer.h"

namespace kiv_fixtures {

using namespace kiv_elf;

namespace {

constexpr uint32_t kCode = kShfAlloc | kShfExecinstr;
constexpr uint32_t kData = kShfAlloc | kShfWrite;

// Narrows a writer section index to the 16-bit shndx field.
uint16_t shndx(uint32_t section) {
  return static_cast<uint16_t>(section);
}

// Two code sections each relocated, one by REL and one by RELA entries.
std::vector<uint8_t> two_relocated_sections() {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", std::vector<uint8_t>(32, 0), kCode);
  const uint32_t init = w.add_progbits(".text.init", std::vector<uint8_t>(16, 0), kCode);
  const auto target = w.add_symbol({.name = "target", .binding = kStbGlobal});
  w.add_symbol({.name = "entry", .type = kSttFunc, .binding = kStbGlobal, .shndx = shndx(text)});
  // Both RELA entries relocate against the undefined `target`, one with a negative addend.
  // .text.init is relocated by a REL entry, so each code section has one form.
  w.add_rela(text, 0, target, 5, -8);
  w.add_rela(text, 8, target, 1, 0);
  w.add_rel(init, 4, target, 5);
  return w.finish();
}

// A bootloader-like executable: one PT_LOAD at 0x4C000 over .text, one note segment.
std::vector<uint8_t> bootloader() {
  ElfWriter w;
  // The entry address equals the vaddr of the load segment over .text.
  w.header.type = kEtExec;
  w.header.entry = 0x4C000;
  const uint32_t text = w.add_progbits(".text", std::vector<uint8_t>(1000, 0x5A), kCode);
  // The note bytes are given raw, apart from the separate note segment's data below.
  w.add_section({.name = ".note",
                 .type = kShtNote,
                 .data = {4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'K', 'I', 'V', 0}});
  w.add_segment({.vaddr = 0x4C000, .section = text});
  w.add_segment({.type = kPtNote, .flags = kPfR, .data = {1, 2, 3, 4}});
  w.add_symbol({.name = "_start", .type = kSttFunc, .binding = kStbGlobal, .shndx = shndx(text)});
  return w.finish();
}

// A compressed debug section next to an uncompressed one.
std::vector<uint8_t> compressed_section() {
  ElfWriter w;
  w.add_progbits(".text", {1, 2, 3, 4}, kCode);
  std::vector<uint8_t> debug(600);
  // A repeating pattern 0–6, so the contents compress well.
  for (size_t i = 0; i < debug.size(); ++i) debug[i] = static_cast<uint8_t>(i % 7);
  w.add_section({.name = ".debug_info", .data = debug, .compression = kElfCompressZlib});
  return w.finish();
}

// Every kind of symbol the inspector has to sort into defined, undefined or neither.
std::vector<uint8_t> symbol_kinds() {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", std::vector<uint8_t>(8, 0), kCode);
  const uint32_t data = w.add_progbits(".data", std::vector<uint8_t>(8, 0), kData);
  // A FILE symbol, an unnamed SECTION symbol, mapping-style names, an absolute value, a COMMON
  // object, a weak function, an SHN_XINDEX index and an undefined name; each one exercises a
  // different sorting branch.
  w.add_symbol({.name = "kernel.c", .type = kSttFile, .shndx = kShnAbs});
  w.add_symbol({.type = kSttSection, .shndx = shndx(text)});
  w.add_symbol({.name = "$x", .shndx = shndx(text)});
  w.add_symbol({.name = "$d", .binding = kStbGlobal, .shndx = shndx(data)});
  w.add_symbol({.name = "limit", .value = 64, .binding = kStbGlobal, .shndx = kShnAbs});
  w.add_symbol(
      {.name = "pool", .size = 16, .type = kSttObject, .binding = kStbGlobal, .shndx = kShnCommon});
  w.add_symbol({.name = "weak_hook", .type = kSttFunc, .binding = kStbWeak, .shndx = shndx(text)});
  w.add_symbol({.name = "far", .type = kSttObject, .binding = kStbGlobal, .shndx = kShnXindex});
  w.add_symbol({.name = "extern_fn", .binding = kStbGlobal});
  return w.finish();
}

// Section count and name-table index carried by section 0.
std::vector<uint8_t> extended_indices() {
  ElfWriter w;
  // Both flags tell the writer to keep the section count and the name-table index in section 0.
  w.header.extended_section_count = true;
  w.header.extended_name_index = true;
  w.add_progbits(".text", {0, 0, 0, 0}, kCode);
  w.add_nobits(".bss", 32);
  return w.finish();
}

}  // namespace

std::vector<uint8_t> sample_kernel_object() {
  ElfWriter w;
  // main's size of 16 covers all of .text, scratch's 64 covers .bss, and counter takes 4 of
  // .data's 8 bytes.
  const uint32_t text = w.add_progbits(".text",
                                       {0x13, 0x00, 0x00, 0x00, 0x6F, 0x00, 0x00, 0x00, 0x37, 0x05,
                                        0x00, 0x00, 0x67, 0x80, 0x00, 0x00},
                                       kCode);
  const uint32_t data = w.add_progbits(".data", {1, 0, 0, 0, 0, 0, 0, 0}, kData);
  const uint32_t bss = w.add_nobits(".bss", 64);
  w.add_symbol({.name = "kernel.c", .type = kSttFile, .shndx = kShnAbs});
  w.add_symbol({.name = "$x", .shndx = shndx(text)});
  w.add_symbol({.name = "scratch", .size = 64, .type = kSttObject, .shndx = shndx(bss)});
  w.add_symbol(
      {.name = "main", .size = 16, .type = kSttFunc, .binding = kStbGlobal, .shndx = shndx(text)});
  const auto counter = w.add_symbol({.name = "counter",
                                     .size = 4,
                                     .type = kSttObject,
                                     .binding = kStbGlobal,
                                     .shndx = shndx(data)});
  const auto host_call = w.add_symbol({.name = "host_call", .binding = kStbGlobal});
  // host_call stays undefined, so this relocation needs an outside definition; counter is defined
  // in .data.
  w.add_rela(text, 4, host_call, 9, 0);
  w.add_rela(text, 8, counter, 4, 0);
  return w.finish();
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> object_fuzz_seeds() {
  ElfWriter empty;
  // With no sections added and the symbol table turned off, the output has no symbols at all.
  empty.symbol_table = false;
  return {
      {"sample.o", sample_kernel_object()}, {"two_relocated_sections.o", two_relocated_sections()},
      {"bootloader.elf", bootloader()},     {"compressed_section.o", compressed_section()},
      {"symbol_kinds.o", symbol_kinds()},   {"extended_indices.o", extended_indices()},
      {"no_symbols.o", empty.finish()},
  };
}

}  // namespace kiv_fixtures
