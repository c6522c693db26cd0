/*
 * Tests ElfFile::parse and its accessors on objects built with ElfWriter, many then damaged in
 * place through elf_patch field setters. Well-formed objects check the decoded header, sections,
 * symbols, relocations, program headers and section or segment data. Table-driven tests copy one
 * base object, apply a single mutation per case and check the outcome under SCOPED_TRACE. They
 * draw the line between damage that rejects the whole file (header, header tables, symbol table)
 * and damage that costs only one name, one section's data or one relocation table.
 */
#include "elf/elf_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tools/elf_writer.h"

namespace kiv_elf {
namespace {

using kiv_fixtures::ElfWriter;
using kiv_fixtures::elf_patch::SectionField;
using ::testing::ElementsAre;
namespace patch = kiv_fixtures::elf_patch;

// Flag sets for code and data sections; kData is also compared back against the decoded flags of
// .data.
constexpr uint32_t kCode = kShfAlloc | kShfExecinstr;
constexpr uint32_t kData = kShfAlloc | kShfWrite;
using Bytes = std::vector<uint8_t>;
using Mutation = std::function<void(Bytes&)>;

// Folds a parse result into one string, "parsed" on success, so an outcome can be compared or
// streamed without first checking ok().
std::string error_text(const kiv_support::Result<ElfFile, ReaderError>& r) {
  return r.ok() ? "parsed" : r.error().message();
}

// Skips section 0, the null section, so the list starts at the first section the writer added;
// names are optional because an unreadable name reads back as absent rather than failing the
// parse.
std::vector<std::optional<std::string>> section_names(const ElfFile& file) {
  std::vector<std::optional<std::string>> names;
  for (const Section& s : file.sections())
    if (s.index != 0) names.emplace_back(s.name);
  return names;
}

TEST(ElfReaderTest, ReadsSectionsSymbolsAndRelocations) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(16, 0x11), kCode, 4);
  const uint32_t data = w.add_progbits(".data", {1, 2, 3, 4, 5, 6, 7, 8}, kData, 8);
  w.add_nobits(".bss", 64);
  // Added before the local, but written after it: locals come first in the table.
  const auto main = w.add_symbol({.name = "main",
                                  .value = 4,
                                  .size = 12,
                                  .type = kSttFunc,
                                  .binding = kStbGlobal,
                                  .other = 2,
                                  .shndx = static_cast<uint16_t>(text)});
  // No binding is given, and it reads back as local; being local it is written first, so $x gets
  // symbol index 1, main 2 and ext 3.
  w.add_symbol({.name = "$x", .shndx = static_cast<uint16_t>(text)});
  const auto ext = w.add_symbol({.name = "ext", .binding = kStbGlobal});
  // Offset 8 in .text, symbol ext, type 9 and addend -4, stored in a RELA table; the REL entry
  // below has no addend field and reads back with addend 0.
  w.add_rela(text, 8, ext, 9, -4);
  w.add_rel(data, 0, main, 4);
  const Bytes bytes = w.finish();

  const auto parsed = ElfFile::parse(bytes);
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  const ElfFile& file = *parsed;
  EXPECT_EQ(file.header().machine, kMachineBrennock);
  EXPECT_EQ(file.header().type, kEtRel);

  // Nine headers: the null section, the three added sections, one relocation table per target,
  // then .symtab, .strtab and .shstrtab.
  ASSERT_EQ(file.sections().size(), 9u);
  EXPECT_THAT(section_names(file), ElementsAre(".text", ".data", ".bss", ".rela.text", ".rel.data",
                                               ".symtab", ".strtab", ".shstrtab"));
  for (uint32_t i = 0; i < file.sections().size(); ++i) EXPECT_EQ(file.sections()[i].index, i);
  const Section& data_section = file.sections()[2];
  EXPECT_EQ(data_section.type, kShtProgbits);
  EXPECT_EQ(data_section.flags, kData);
  EXPECT_EQ(data_section.size, 8u);
  EXPECT_EQ(data_section.addralign, 8u);
  const Section& bss = file.sections()[3];
  EXPECT_EQ(bss.type, kShtNobits);
  EXPECT_EQ(bss.size, 64u);
  // The RELA table links to section 6 (.symtab), names .text as its target in info, and has the
  // 12-byte entry size of offset, info and addend words.
  const Section& rela = file.sections()[4];
  EXPECT_EQ(rela.link, 6u);
  EXPECT_EQ(rela.info, text);
  EXPECT_EQ(rela.entsize, 12u);

  // The table starts with the null symbol, whose name is the empty string rather than absent.
  ASSERT_EQ(file.symbols().size(), 4u);
  EXPECT_EQ(file.symbols()[0].name, "");
  EXPECT_EQ(file.symbols()[1].name, "$x");
  EXPECT_EQ(file.symbols()[1].binding, kStbLocal);
  const Symbol& m = file.symbols()[2];
  EXPECT_EQ(m.index, 2u);
  EXPECT_EQ(m.name, "main");
  EXPECT_EQ(m.value, 4u);
  EXPECT_EQ(m.size, 12u);
  EXPECT_EQ(m.type, kSttFunc);
  EXPECT_EQ(m.binding, kStbGlobal);
  EXPECT_EQ(m.other, 2);
  EXPECT_EQ(m.shndx, text);
  EXPECT_EQ(file.symbols()[3].shndx, kShnUndef);

  const auto text_relocs = file.relocations(text);
  ASSERT_EQ(text_relocs.size(), 1u);
  EXPECT_EQ(text_relocs[0].offset, 8u);
  // Symbol 3 is ext, whose index moved past main because locals are written first.
  EXPECT_EQ(text_relocs[0].symbol, 3u);
  EXPECT_EQ(text_relocs[0].type, 9);
  EXPECT_EQ(text_relocs[0].addend, -4);
  const auto data_relocs = file.relocations(data);
  ASSERT_EQ(data_relocs.size(), 1u);
  EXPECT_EQ(data_relocs[0].symbol, 2u);
  EXPECT_EQ(data_relocs[0].type, 4);
  EXPECT_EQ(data_relocs[0].addend, 0);
  // Section 3 (.bss) has no relocation table, which gives an empty list, not an error.
  EXPECT_TRUE(file.relocations(3).empty());

  ASSERT_TRUE(file.symbol(2).ok());
  EXPECT_EQ(file.symbol(2)->name, "main");
  // Index lookups are bounds-checked: one past the last symbol or section gives an error that
  // names the index.
  EXPECT_EQ(file.symbol(4).error().message(), "symbol index 4 is out of range");
  EXPECT_EQ(file.section(9).error().message(), "section index 9 is out of range");
}

// Raw entries hold field values at their extremes: r_info packs the symbol in its upper 24 bits
// and the type in its low 8, so 0xABCDEF/0xFE and 0xFFFFFF/0xFF must survive the split, and
// INT32_MIN/INT32_MAX addends must sign-extend into int64. Symbol indices are decoded without
// being checked against the symbol table.
TEST(ElfReaderTest, RelocationEntriesDecodeEveryBitOfInfoAndAddend) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(16, 0), kCode);
  const uint32_t rela = w.relocation_section(text, true);
  const uint32_t rel = w.relocation_section(text, false);
  w.add_relocation_raw(rela, 0xFFFFFFF0, 0xABCDEF, 0xFE, INT32_MIN);
  w.add_relocation_raw(rela, 4, 0, 17, INT32_MAX);
  w.add_relocation_raw(rel, 12, 0xFFFFFF, 0xFF);
  const Bytes bytes = w.finish();

  const auto parsed = ElfFile::parse(bytes);
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  // Tables of one target come in header order: RELA first here, then REL.
  const auto tables = parsed->relocation_tables(text);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].section_index(), rela);
  EXPECT_TRUE(tables[0].has_addends());
  EXPECT_EQ(tables[1].section_index(), rel);
  EXPECT_FALSE(tables[1].has_addends());

  // relocations() concatenates the entries of every table aimed at the section, in the same table
  // order as above.
  const auto relocs = parsed->relocations(text);
  ASSERT_EQ(relocs.size(), 3u);
  EXPECT_EQ(relocs[0].offset, 0xFFFFFFF0u);
  EXPECT_EQ(relocs[0].symbol, 0xABCDEFu);
  EXPECT_EQ(relocs[0].type, 0xFE);
  EXPECT_EQ(relocs[0].addend, int64_t{INT32_MIN});
  EXPECT_EQ(relocs[1].symbol, 0u);
  EXPECT_EQ(relocs[1].addend, int64_t{INT32_MAX});
  EXPECT_EQ(relocs[2].symbol, 0xFFFFFFu);
  EXPECT_EQ(relocs[2].type, 0xFF);
  // The REL entry carries no addend, so it reads as 0.
  EXPECT_EQ(relocs[2].addend, 0);
}

TEST(ElfReaderTest, SectionDataIsStoredNobitsOrDecompressed) {
  Bytes debug(5000);
  // A varied byte pattern, so a wrong decompression is unlikely to reproduce the input by chance.
  for (size_t i = 0; i < debug.size(); ++i) debug[i] = static_cast<uint8_t>((i * 7) ^ (i >> 3));
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", {9, 8, 7, 6}, kCode);
  const uint32_t bss = w.add_nobits(".bss", 4096);
  const uint32_t info =
      w.add_section({.name = ".debug_info", .data = debug, .compression = kElfCompressZlib});
  const uint32_t empty =
      w.add_section({.name = ".debug_empty", .data = {}, .compression = kElfCompressZlib});
  const Bytes bytes = w.finish();

  const auto parsed = ElfFile::parse(bytes);
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  EXPECT_TRUE(parsed->sections()[info].flags & kShfCompressed);

  const auto text_data = parsed->section_data(text);
  ASSERT_TRUE(text_data.ok());
  EXPECT_THAT(text_data->bytes(), ElementsAre(9, 8, 7, 6));
  // A view into the caller's buffer, not a copy.
  EXPECT_EQ(text_data->bytes().data(), bytes.data() + parsed->sections()[text].offset);

  const auto bss_data = parsed->section_data(bss);
  ASSERT_TRUE(bss_data.ok());
  // A NOBITS section has no bytes in the file, so its data is empty although its size is 4096.
  EXPECT_EQ(bss_data->size(), 0u);

  const auto info_data = parsed->section_data(info);
  ASSERT_TRUE(info_data.ok()) << info_data.error().message();
  EXPECT_TRUE(
      std::equal(info_data->bytes().begin(), info_data->bytes().end(), debug.begin(), debug.end()));

  // A compressed section of zero bytes inflates to an empty buffer rather than failing.
  const auto empty_data = parsed->section_data(empty);
  ASSERT_TRUE(empty_data.ok()) << empty_data.error().message();
  EXPECT_EQ(empty_data->size(), 0u);

  EXPECT_EQ(parsed->section_data(99).error().message(), "section index 99 is out of range");
}

// Each case corrupts the compression header or stream of one section.
TEST(ElfReaderTest, BadCompressedSectionsFailToRead) {
  // 3000 bytes, so the declared sizes 3001 and 2999 below sit one either side of the true length.
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  // Builds an object whose only added section is .debug with the given ch_type, which is why debug
  // is section index 1.
  const auto object = [&](uint32_t ch_type) {
    ElfWriter w;
    w.add_section({.name = ".debug", .data = payload, .compression = ch_type});
    return w.finish();
  };
  const uint32_t debug = 1;
  // The section's file offset is where the Elf32_Chdr starts: ch_type at +0, ch_size at +4,
  // ch_addralign at +8 and the zlib stream at +12.
  const auto header_at = [&](const Bytes& b) {
    return patch::section_field(b, debug, SectionField::Offset);
  };
  struct Case {
    const char* label;
    uint32_t ch_type;
    Mutation mutate;
    std::string message;
  };
  const Case cases[] = {
      {"unknown compression type", 2, [](Bytes&) {}, "unsupported section compression type 2"},
      {"header cut short", 1,
       [&](Bytes& b) { patch::set_section_field(b, debug, SectionField::Size, 11); },
       "compressed section is shorter than its header"},
      {"declared size beyond any zlib ratio", 1,
       [&](Bytes& b) { patch::put_u32(b, header_at(b) + 4, 0xFFFFFFFF); },
       "compressed section declares an impossible size"},
      {"declared size one too large", 1,
       [&](Bytes& b) { patch::put_u32(b, header_at(b) + 4, 3001); },
       "compressed section is shorter than declared"},
      {"declared size one too small", 1,
       [&](Bytes& b) { patch::put_u32(b, header_at(b) + 4, 2999); },
       "compressed section is longer than declared"},
      {"declared size zero", 1, [&](Bytes& b) { patch::put_u32(b, header_at(b) + 4, 0); },
       "compressed section is longer than declared"},
      {"stream cut before its checksum", 1,
       [&](Bytes& b) {
         // A zlib stream ends with a 4-byte Adler-32 checksum, so trimming the stored size by 4
         // drops exactly that trailer.
         const uint32_t size = patch::section_field(b, debug, SectionField::Size);
         patch::set_section_field(b, debug, SectionField::Size, size - 4);
       },
       "compressed section is truncated"},
      {"checksum damaged", 1,
       [&](Bytes& b) {
         // offset plus size is one past the last stored byte, so end - 1 is the last checksum
         // byte.
         const uint32_t end = header_at(b) + patch::section_field(b, debug, SectionField::Size);
         b[end - 1] ^= 0x55;
       },
       "compressed section is corrupt"},
      {"not a zlib stream", 1, [&](Bytes& b) { b[header_at(b) + 12] = 0; },
       "compressed section is corrupt"},
      {"stored bytes past the end", 1,
       [&](Bytes& b) { patch::set_section_field(b, debug, SectionField::Offset, 0xFFFFFFF0); },
       "contents of section 1 are out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = object(c.ch_type);
    c.mutate(bytes);
    const auto parsed = ElfFile::parse(bytes);
    // Parsing succeeds in every case: compressed contents are only checked when the data is read.
    ASSERT_TRUE(parsed.ok()) << error_text(parsed);
    const auto data = parsed->section_data(debug);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().message(), c.message);
    // Copying into a buffer of the declared size fails the same way, or the size itself does.
    const auto size = parsed->section_data_size(debug);
    // Whichever path fails, it must report the same message as section_data, so reading, sizing
    // and copying share one set of checks.
    if (size.ok()) {
      Bytes out(*size);
      const auto copied = parsed->copy_section_data(debug, out);
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error().message(), c.message);
    } else {
      EXPECT_EQ(size.error().message(), c.message);
    }
  }
}

// With both flags the writer stores 0 in e_shnum and SHN_XINDEX in e_shstrndx, putting the real
// count in section 0's sh_size and the name table index in its sh_link.
TEST(ElfReaderTest, CountAndNameIndexMayLiveInSectionZero) {
  ElfWriter w;
  w.header.extended_section_count = true;
  w.header.extended_name_index = true;
  w.add_progbits(".text", {0, 0, 0, 0}, kCode);
  w.add_symbol({.name = "start", .binding = kStbGlobal, .shndx = 1});
  const Bytes bytes = w.finish();
  // Guards that the writer really used the escape values, so the parse below exercises the
  // fallback through section 0.
  ASSERT_EQ(patch::get_u16(bytes, patch::kShnum), 0);
  ASSERT_EQ(patch::get_u16(bytes, patch::kShstrndx), kShnXindex);

  const auto parsed = ElfFile::parse(bytes);
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  // No relocations were added, so there is no relocation table; names still resolve through the
  // name table index read from section 0.
  EXPECT_THAT(section_names(*parsed), ElementsAre(".text", ".symtab", ".strtab", ".shstrtab"));
  ASSERT_EQ(parsed->symbols().size(), 2u);
  EXPECT_EQ(parsed->symbols()[1].name, "start");
}

TEST(ElfReaderTest, ProgramHeadersAndSegmentData) {
  ElfWriter w;
  w.header.type = kEtExec;
  Bytes code(100);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i);
  const uint32_t text = w.add_progbits(".text", code, kCode);
  // A loadable segment over .text: filesz comes from the 100 code bytes while memsz is 0x200;
  // paddr and flags are left to the writer and read back as vaddr and R|X.
  w.add_segment({.vaddr = 0x4C000, .memsz = 0x200, .align = 0x1000, .section = text});
  w.add_segment({.type = kPtNote, .flags = kPfR, .vaddr = 0, .data = {1, 2, 3}});
  w.add_segment({.vaddr = 0x50000, .data = {}});
  Bytes bytes = w.finish();

  auto parsed = ElfFile::parse(bytes);
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  ASSERT_EQ(parsed->program_headers().size(), 3u);
  const ProgramHeader& load = parsed->program_headers()[0];
  EXPECT_EQ(load.type, kPtLoad);
  EXPECT_EQ(load.vaddr, 0x4C000u);
  EXPECT_EQ(load.paddr, 0x4C000u);
  EXPECT_EQ(load.filesz, 100u);
  EXPECT_EQ(load.memsz, 0x200u);
  EXPECT_EQ(load.flags, kPfR | kPfX);
  EXPECT_EQ(load.align, 0x1000u);
  const auto load_bytes = parsed->segment_data(0);
  ASSERT_TRUE(load_bytes.ok());
  EXPECT_TRUE(std::equal(load_bytes->begin(), load_bytes->end(), code.begin(), code.end()));
  EXPECT_THAT(*parsed->segment_data(1), ElementsAre(1, 2, 3));
  // A segment with no file bytes gives an empty span, not an error.
  EXPECT_TRUE(parsed->segment_data(2)->empty());
  EXPECT_EQ(parsed->segment_data(3).error().message(), "program header index 3 is out of range");

  // filesz running past the end of the file.
  const uint32_t phoff = patch::get_u32(bytes, patch::kPhoff);
  // Program headers are 32 bytes, so phoff + 32 is entry 1 and +16 its p_filesz; a filesz equal to
  // the file size runs past the end, since the note's offset is above zero.
  patch::put_u32(bytes, phoff + 32 + 16, static_cast<uint32_t>(bytes.size()));
  parsed = ElfFile::parse(bytes);
  // The file still parses; segment bounds are only checked when segment_data reads them.
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  EXPECT_EQ(parsed->segment_data(1).error().message(), "contents of segment 1 are out of bounds");
}

// Damage to the header, the two header tables or the symbol table rejects the whole file.
TEST(ElfReaderTest, StructuralDamageRejectsTheFile) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(8, 0), kCode);
  const auto f = w.add_symbol({.name = "f", .type = kSttFunc, .binding = kStbGlobal, .shndx = 1});
  w.add_rela(text, 0, f, 1, 0);
  w.add_segment({.vaddr = 0x4C000, .section = text});
  // The string table is taken to follow the symbol table directly, at symtab + 1.
  const uint32_t symtab = w.symtab_index();
  const uint32_t strtab = symtab + 1;
  const Bytes base = w.finish();
  // The base object must parse, so each failure below comes from its own mutation.
  ASSERT_TRUE(ElfFile::parse(base).ok());

  // The section count, used as the first index past the section table.
  const auto shnum = patch::get_u16(base, patch::kShnum);
  struct Case {
    const char* label;
    Mutation mutate;
    std::string message;
  };
  const Case cases[] = {
      {"shorter than the header", [](Bytes& b) { b.resize(51); },
       "file is shorter than an ELF header"},
      {"bad magic", [](Bytes& b) { b[1] = 'e'; }, "not an ELF file"},
      {"64-bit class", [](Bytes& b) { b[4] = kElfClass64; }, "not a 32-bit ELF file"},
      {"big-endian", [](Bytes& b) { b[5] = kElfData2Msb; }, "not a little-endian ELF file"},
      {"section entry size 0", [](Bytes& b) { patch::put_u16(b, patch::kShentsize, 0); },
       "section header entry size 0 is not 40"},
      {"section entry size 64", [](Bytes& b) { patch::put_u16(b, patch::kShentsize, 64); },
       "section header entry size 64 is not 40"},
      {"section table past the end",
       [](Bytes& b) { patch::put_u32(b, patch::kShoff, static_cast<uint32_t>(b.size()) - 40); },
       "section header table is out of bounds"},
      {"section table offset near 4 GiB",
       [](Bytes& b) { patch::put_u32(b, patch::kShoff, 0xFFFFFFF0); },
       "section header table is out of bounds"},
      {"section count 0xffff", [](Bytes& b) { patch::put_u16(b, patch::kShnum, 0xFFFF); },
       "section header table is out of bounds"},
      {"extended section count 0xffffffff",
       [](Bytes& b) {
         // Section 0's sh_size takes over as the count when e_shnum is 0; 0xFFFFFFFF headers must
         // fail the bounds check rather than overflow it.
         patch::put_u16(b, patch::kShnum, 0);
         patch::set_section_field(b, 0, SectionField::Size, 0xFFFFFFFF);
       },
       "section header table is out of bounds"},
      {"name table index past the table",
       [&](Bytes& b) { patch::put_u16(b, patch::kShstrndx, shnum); },
       "section name table index is out of range"},
      {"extended name index past the table",
       [&](Bytes& b) {
         // With e_shstrndx set to SHN_XINDEX, the name table index comes from section 0's sh_link,
         // here 0x10000, past the table.
         patch::put_u16(b, patch::kShstrndx, kShnXindex);
         patch::set_section_field(b, 0, SectionField::Link, 0x10000);
       },
       "section name table index is out of range"},
      {"program entry size 0", [](Bytes& b) { patch::put_u16(b, patch::kPhentsize, 0); },
       "program header entry size 0 is not 32"},
      {"program table past the end",
       [](Bytes& b) { patch::put_u32(b, patch::kPhoff, static_cast<uint32_t>(b.size()) - 16); },
       "program header table is out of bounds"},
      {"program count 0xfffe", [](Bytes& b) { patch::put_u16(b, patch::kPhnum, 0xFFFE); },
       "program header table is out of bounds"},
      {"extended program count",
       [](Bytes& b) {
         // kPnXnum in e_phnum sends the reader to section 0's sh_info for the real program header
         // count.
         patch::put_u16(b, patch::kPhnum, kPnXnum);
         patch::set_section_field(b, 0, SectionField::Info, 0x7FFFFFFF);
       },
       "program header table is out of bounds"},
      {"symbol table past the end",
       [&](Bytes& b) {
         // An offset equal to the file size puts every byte of the nonempty table outside the
         // file.
         patch::set_section_field(b, symtab, SectionField::Offset, static_cast<uint32_t>(b.size()));
       },
       "symbol table is out of bounds"},
      {"symbol table size near 4 GiB",
       [&](Bytes& b) { patch::set_section_field(b, symtab, SectionField::Size, 0xFFFFFFF0); },
       "symbol table is out of bounds"},
      {"symbol table of partial entries",
       [&](Bytes& b) {
         // Symbol entries are 16 bytes, so shortening by one leaves a partial entry.
         const uint32_t size = patch::section_field(b, symtab, SectionField::Size);
         patch::set_section_field(b, symtab, SectionField::Size, size - 1);
       },
       "symbol table size is not a multiple of 16"},
      {"symbol table compressed",
       [&](Bytes& b) { patch::set_section_field(b, symtab, SectionField::Flags, kShfCompressed); },
       "symbol table is compressed"},
      {"symbol strings index past the table",
       [&](Bytes& b) { patch::set_section_field(b, symtab, SectionField::Link, shnum); },
       "symbol string table index is out of range"},
      {"symbol strings index 0",
       [&](Bytes& b) { patch::set_section_field(b, symtab, SectionField::Link, 0); },
       "symbol string table index is out of range"},
      {"symbol strings past the end",
       [&](Bytes& b) { patch::set_section_field(b, strtab, SectionField::Offset, 0xFFFFFFFF); },
       "symbol string table is out of bounds"},
      {"symbol strings compressed",
       [&](Bytes& b) { patch::set_section_field(b, strtab, SectionField::Flags, kShfCompressed); },
       "symbol string table is compressed"},
  };
  // Every case starts from a fresh copy of base, so mutations never accumulate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = base;
    c.mutate(bytes);
    EXPECT_EQ(error_text(ElfFile::parse(bytes)), c.message);
  }
}

// Names live in string tables: a bad one costs the name, not the file.
TEST(ElfReaderTest, UnreadableSectionNamesAreAbsent) {
  ElfWriter w;
  w.add_progbits(".text", Bytes(4, 0), kCode);
  w.add_progbits(".data", Bytes(4, 0), kData);
  // With no symbol table, only .text, .data and .shstrtab follow the null section, so .data is
  // section 2, the one whose name offset the cases patch.
  w.symbol_table = false;
  const uint32_t shstrtab = w.shstrtab_index();
  const Bytes base = w.finish();
  // Finds the first copy of name at or after the start of the name table and returns its offset in
  // the file.
  const auto name_offset = [&](const Bytes& b, const char* name) {
    const uint32_t table = patch::section_field(b, shstrtab, SectionField::Offset);
    const auto at = std::search(b.begin() + table, b.end(), name, name + std::strlen(name));
    return static_cast<size_t>(at - b.begin());
  };
  using Names = std::vector<std::optional<std::string>>;
  const auto none = std::nullopt;
  struct Case {
    const char* label;
    Mutation mutate;
    Names names;
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, {".text", ".data", ".shstrtab"}},
      {"offset past the table",
       [](Bytes& b) { patch::set_section_field(b, 2, SectionField::Name, 0x1000); },
       {".text", none, ".shstrtab"}},
      {"offset near 4 GiB",
       [](Bytes& b) { patch::set_section_field(b, 2, SectionField::Name, 0xFFFFFFFF); },
       {".text", none, ".shstrtab"}},
      {"last name unterminated",
       [&](Bytes& b) {
         // Dropping the last byte removes the NUL ending ".shstrtab", the last name, while the
         // earlier names stay readable.
         const uint32_t size = patch::section_field(b, shstrtab, SectionField::Size);
         patch::set_section_field(b, shstrtab, SectionField::Size, size - 1);
       },
       {".text", ".data", none}},
      {"name not UTF-8",
       [&](Bytes& b) { b[name_offset(b, ".data") + 1] = 0xC3; },
       {".text", none, ".shstrtab"}},
      {"table past the end",
       [&](Bytes& b) { patch::set_section_field(b, shstrtab, SectionField::Offset, 0xFFFFFF00); },
       {none, none, none}},
      {"table compressed",
       [&](Bytes& b) {
         patch::set_section_field(b, shstrtab, SectionField::Flags, kShfCompressed);
       },
       {none, none, none}},
      {"table has no bytes",
       [&](Bytes& b) { patch::set_section_field(b, shstrtab, SectionField::Type, kShtNobits); },
       {none, none, none}},
      {"no name table",
       [](Bytes& b) { patch::put_u16(b, patch::kShstrndx, 0); },
       {none, none, none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = base;
    c.mutate(bytes);
    // Every case must still parse: a bad name table costs names only.
    const auto parsed = ElfFile::parse(bytes);
    ASSERT_TRUE(parsed.ok()) << error_text(parsed);
    EXPECT_EQ(section_names(*parsed), c.names);
  }
}

TEST(ElfReaderTest, UnreadableSymbolNamesAreAbsent) {
  ElfWriter w;
  w.add_progbits(".text", Bytes(4, 0), kCode);
  w.add_symbol({.name = "alpha", .binding = kStbGlobal, .shndx = 1});
  w.add_symbol({.name = "beta", .binding = kStbGlobal, .shndx = 1});
  w.add_symbol({.name = "gamma", .binding = kStbGlobal, .shndx = 1});
  const uint32_t symtab = w.symtab_index();
  Bytes bytes = w.finish();
  // Each symbol entry is 16 bytes with st_name as its first word; entries 1 and 2 are alpha and
  // beta, in the order they were added after the null symbol.
  const uint32_t entries = patch::section_field(bytes, symtab, SectionField::Offset);
  const uint32_t strtab = patch::section_field(bytes, symtab + 1, SectionField::Offset);
  patch::put_u32(bytes, entries + 16 * 1, 0x7FFFFFFF);             // alpha: offset past the table
  bytes[strtab + patch::get_u32(bytes, entries + 16 * 2)] = 0xFF;  // beta: not UTF-8

  const auto parsed = ElfFile::parse(bytes);
  ASSERT_TRUE(parsed.ok()) << error_text(parsed);
  ASSERT_EQ(parsed->symbols().size(), 4u);
  EXPECT_EQ(parsed->symbols()[1].name, std::nullopt);
  EXPECT_EQ(parsed->symbols()[2].name, std::nullopt);
  EXPECT_EQ(parsed->symbols()[3].name, "gamma");
}

// .rela.text is damaged in each case; .rel.data next to it must still be read.
TEST(ElfReaderTest, UnreadableRelocationSectionsContributeNothing) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(8, 0), kCode);
  // relocation_section(text, true) creates .rela.text; the REL table for .data is created further
  // down, after its target exists.
  const uint32_t rela = w.relocation_section(text, true);
  const uint32_t data = w.add_progbits(".data", Bytes(8, 0), kData);
  w.add_relocation_raw(rela, 0, 0, 1, 0);
  w.add_relocation_raw(rela, 4, 0, 2, 0);
  w.add_relocation_raw(w.relocation_section(data, false), 0, 0, 3);
  const Bytes base = w.finish();

  struct Case {
    const char* label;
    Mutation mutate;
    size_t text_entries;
  };
  // Each case damages only .rela.text; a damaged table contributes no entries instead of failing
  // the parse. Entry size 0 still yields both entries because the reader does not use sh_entsize,
  // and a size of 13 is not a whole number of 12-byte entries.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, 2},
      {"entry size 0 is not used",
       [&](Bytes& b) { patch::set_section_field(b, rela, SectionField::Entsize, 0); }, 2},
      {"contents past the end",
       [&](Bytes& b) {
         patch::set_section_field(b, rela, SectionField::Offset, static_cast<uint32_t>(b.size()));
       },
       0},
      {"size near 4 GiB",
       [&](Bytes& b) { patch::set_section_field(b, rela, SectionField::Size, 0xFFFFFFF4); }, 0},
      {"partial entry",
       [&](Bytes& b) { patch::set_section_field(b, rela, SectionField::Size, 13); }, 0},
      {"compressed",
       [&](Bytes& b) { patch::set_section_field(b, rela, SectionField::Flags, kShfCompressed); },
       0},
      {"target past the table",
       [&](Bytes& b) { patch::set_section_field(b, rela, SectionField::Info, 0x10000); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = base;
    c.mutate(bytes);
    const auto parsed = ElfFile::parse(bytes);
    ASSERT_TRUE(parsed.ok()) << error_text(parsed);
    // .rela.text gives its expected count, while the single REL entry of type 3 on .data must
    // survive every case.
    EXPECT_EQ(parsed->relocations(text).size(), c.text_entries);
    const auto data_relocs = parsed->relocations(data);
    ASSERT_EQ(data_relocs.size(), 1u);
    EXPECT_EQ(data_relocs[0].type, 3);
  }
}

}  // namespace
}  // namespace kiv_elf
