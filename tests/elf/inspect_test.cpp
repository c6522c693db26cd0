/*
 * Tests for inspect_object, which turns the bytes of a relocatable object into an ObjectSummary,
 * and for object_summary_json, which renders that summary as text. Most tests build a small object
 * with ElfWriter, or start from the sample kernel object, and a few damage one field with the
 * elf_patch helpers after finish(). Each test then checks either the summary's lists or the
 * error's message and kind. Failures come in two stages: the raw header checks on class, encoding
 * and machine give Link errors, and later failures of the reader give Object errors.
 */
#include "elf/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tools/elf_writer.h"
#include "tools/sample_objects.h"

namespace kiv_elf {
namespace {

using kiv_fixtures::ElfWriter;
using kiv_fixtures::SymbolDraft;
using kiv_fixtures::elf_patch::SectionField;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace patch = kiv_fixtures::elf_patch;

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
// Section flags for executable code: allocated and executable. Every .text built below uses them.
constexpr uint32_t kCode = kShfAlloc | kShfExecinstr;
constexpr uint16_t kText = 1;  // section index of .text in every fixture below

// Collapses a result into one string, "summary" on success or the error text on failure. Table
// cases can then check success and each failure message with one EXPECT_EQ, and a failed ASSERT
// prints the reason.
std::string outcome(const kiv_support::Result<ObjectSummary, ElfError>& r) {
  return r.ok() ? "summary" : r.error().message();
}

TEST(InspectObjectTest, SummarisesTheSampleKernelObject) {
  const auto summary = inspect_object(kiv_fixtures::sample_kernel_object());
  ASSERT_TRUE(summary.ok()) << outcome(summary);
  EXPECT_EQ(summary->architecture, "Brennock");
  // Section names are listed in section-header order, not sorted, and there is no entry for the
  // null section at index 0.
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".data", ".bss", ".rela.text", ".symtab",
                                             ".strtab", ".shstrtab"));
  // Defined names come out sorted, unlike the section list above.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("counter", "main", "scratch"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("host_call"));
  // Each relocation type appears once, in ascending order, whichever relocation section it came
  // from.
  EXPECT_THAT(summary->relocation_types, ElementsAre(4, 9));
}

// The class, encoding and machine are judged on the raw bytes, in that order.
TEST(InspectObjectTest, AcceptsOnlyLittleEndianElf32ForBrennock) {
  const Bytes sample = kiv_fixtures::sample_kernel_object();
  // Builds a minimal object with one .text section and overrides only the three header fields
  // under test, so each case differs from a valid object in just one place.
  const auto with_header = [](uint8_t elf_class, uint8_t encoding, uint16_t machine) {
    ElfWriter w;
    w.header.elf_class = elf_class;
    w.header.data_encoding = encoding;
    w.header.machine = machine;
    w.add_progbits(".text", Bytes(4, 0), kCode);
    return w.finish();
  };
  // One shared text covers every failure found before the machine field is read: empty input, too
  // short, wrong magic, wrong class and wrong encoding.
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  struct Case {
    const char* label;
    Bytes bytes;
    std::string message;
  };
  // The 19- and 20-byte prefixes mark the boundary: the raw checks need the first 20 bytes, which
  // end with the two-byte machine field. The bad-magic case is exactly 20 bytes long, so only its
  // fourth byte ('G' in place of 'F') can fail it. Machine numbers are printed in lowercase hex
  // without padding, so 40 becomes 0x28.
  const Case cases[] = {
      {"empty", {}, not_elf32},
      {"19 bytes of a kernel object", Bytes(sample.begin(), sample.begin() + 19), not_elf32},
      {"not ELF magic",
       Bytes{'\x7f', 'E', 'L', 'G', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xF8, 0}, not_elf32},
      {"64-bit, machine never looked at", with_header(kElfClass64, kElfData2Lsb, 3), not_elf32},
      {"big-endian, machine never looked at", with_header(kElfClass32, kElfData2Msb, 3), not_elf32},
      {"machine 3", with_header(kElfClass32, kElfData2Lsb, 3),
       "link error: ELF machine 0x3 is not Brennock"},
      {"machine 40", with_header(kElfClass32, kElfData2Lsb, 40),
       "link error: ELF machine 0x28 is not Brennock"},
      {"machine 0xbeef", with_header(kElfClass32, kElfData2Lsb, 0xBEEF),
       "link error: ELF machine 0xbeef is not Brennock"},
      // Accepted by the raw checks, then rejected by the reader.
      {"20 bytes of a kernel object", Bytes(sample.begin(), sample.begin() + 20),
       "object error: file is shorter than an ELF header"},
  };
  // SCOPED_TRACE puts the case label on any failing expectation inside the loop body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(inspect_object(c.bytes)), c.message);
  }
  // The kind, not only the message, tells the two stages apart: a wrong machine is a Link error,
  // while a header too short for the reader is an Object error.
  EXPECT_EQ(inspect_object(with_header(kElfClass32, kElfData2Lsb, 3)).error().kind(),
            ElfError::Kind::Link);
  EXPECT_EQ(inspect_object(Bytes(sample.begin(), sample.begin() + 20)).error().kind(),
            ElfError::Kind::Object);
}

TEST(InspectObjectTest, SortsSymbolsIntoDefinedAndUndefined) {
  struct Case {
    const char* label;
    std::vector<SymbolDraft> symbols;
    Names defined;
    Names undefined;
  };
  // The rules these cases pin down: duplicates are kept in both lists; an untyped local whose name
  // starts with '$' is skipped only when defined; absolute, common, file, section, TLS and
  // other-typed symbols are never listed; indices from kShnLoReserve to 0xFFFE are not
  // definitions, but kShnXindex is; empty names are skipped. The sort is by raw byte, so 'Z'
  // (0x5A) < '_' (0x5F) < 'a' < 'z' < any byte of 0x80 or more.
  const Case cases[] = {
      {"local duplicates are kept",
       {{.name = "tmp", .type = kSttObject, .shndx = kText},
        {.name = "tmp", .type = kSttObject, .shndx = kText}},
       {"tmp", "tmp"},
       {}},
      {"local untyped $ name is a mapping symbol, global one is defined",
       {{.name = "$x", .shndx = kText}, {.name = "$x", .binding = kStbGlobal, .shndx = kText}},
       {"$x"},
       {}},
      {"untyped locals without $ and typed locals with $ are defined",
       {{.name = "label", .shndx = kText},
        {.name = "$helper", .type = kSttFunc, .shndx = kText},
        {.name = "$table", .type = kSttObject, .shndx = kText}},
       {"$helper", "$table", "label"},
       {}},
      {"weak definitions count",
       {{.name = "hook", .type = kSttFunc, .binding = kStbWeak, .shndx = kText}},
       {"hook"},
       {}},
      {"absolute, common and file symbols appear nowhere",
       {{.name = "limit", .value = 64, .binding = kStbGlobal, .shndx = kShnAbs},
        {.name = "pool", .size = 8, .type = kSttObject, .binding = kStbGlobal, .shndx = kShnCommon},
        {.name = "kernel.c", .type = kSttFile, .shndx = kShnAbs},
        {.name = "other.c", .type = kSttFile, .shndx = kShnUndef},
        {.name = "global.c", .type = kSttFile, .binding = kStbGlobal, .shndx = kText}},
       {},
       {}},
      {"section, TLS and other typed symbols appear nowhere",
       {{.name = ".text", .type = kSttSection, .shndx = kText},
        {.name = "tls_var", .type = kSttTls, .binding = kStbGlobal, .shndx = kText},
        {.name = "common_t", .type = kSttCommon, .binding = kStbGlobal, .shndx = kText},
        {.name = "os_type", .type = 10, .binding = kStbGlobal, .shndx = kText}},
       {},
       {}},
      {"reserved section indices are not definitions, the extended escape is",
       {{.name = "lo", .type = kSttObject, .binding = kStbGlobal, .shndx = kShnLoReserve},
        {.name = "hi", .type = kSttObject, .binding = kStbGlobal, .shndx = 0xFFFE},
        {.name = "far", .type = kSttObject, .binding = kStbGlobal, .shndx = kShnXindex}},
       {"far"},
       {}},
      {"undefined references of any type and binding, duplicates kept",
       {{.name = "ext", .binding = kStbGlobal},
        {.name = "ext", .binding = kStbGlobal},
        {.name = "weak_ext", .type = kSttFunc, .binding = kStbWeak},
        {.name = "$local_ref"}},
       {},
       {"$local_ref", "ext", "ext", "weak_ext"}},
      {"unnamed symbols are skipped",
       {{.name = "", .type = kSttFunc, .binding = kStbGlobal, .shndx = kText},
        {.name = "", .binding = kStbGlobal}},
       {},
       {}},
      {"names sort byte-wise",
       {{.name = "a", .binding = kStbGlobal, .shndx = kText},
        {.name = "\xC3\xA9t\xC3\xA9", .binding = kStbGlobal, .shndx = kText},
        {.name = "_u", .binding = kStbGlobal, .shndx = kText},
        {.name = "z", .binding = kStbGlobal, .shndx = kText},
        {.name = "Zed", .binding = kStbGlobal, .shndx = kText},
        {.name = "b", .binding = kStbGlobal},
        {.name = "B", .binding = kStbGlobal},
        {.name = "_", .binding = kStbGlobal}},
       {"Zed", "_u", "a", "z", "\xC3\xA9t\xC3\xA9"},
       {"B", "_", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ElfWriter w;
    // Every case gets a 16-byte .text at index 1, so kText always names a real section.
    w.add_progbits(".text", Bytes(16, 0), kCode);
    for (const SymbolDraft& s : c.symbols) w.add_symbol(s);
    const auto summary = inspect_object(w.finish());
    ASSERT_TRUE(summary.ok()) << outcome(summary);
    EXPECT_EQ(summary->defined_symbols, c.defined);
    EXPECT_EQ(summary->undefined_symbols, c.undefined);
  }
}

// A symbol whose name offset points outside the string table is dropped like an unnamed one
// instead of failing the whole inspection.
TEST(InspectObjectTest, SymbolWithUnreadableNameCountsAsUnnamed) {
  ElfWriter w;
  w.add_progbits(".text", Bytes(16, 0), kCode);
  w.add_symbol({.name = "lost", .binding = kStbGlobal});
  w.add_symbol({.name = "kept", .binding = kStbGlobal});
  const uint32_t symtab = w.symtab_index();
  Bytes bytes = w.finish();
  // ELF32 symbol entries are 16 bytes and st_name is their first field, so symtab offset + 16 is
  // the name of entry 1 ("lost"). 0x100000 points far past the string table.
  patch::put_u32(bytes, patch::section_field(bytes, symtab, SectionField::Offset) + 16, 0x100000);
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.ok()) << outcome(summary);
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("kept"));
}

TEST(InspectObjectTest, CollectsRelocationTypesOnceInAscendingOrder) {
  using Build = std::function<void(ElfWriter&)>;
  struct Case {
    const char* label;
    Build build;
    std::vector<uint32_t> types;
  };
  const Case cases[] = {
      {"no relocation sections", [](ElfWriter&) {}, {}},
      {"5, 1, 5 in two sections",
       [](ElfWriter& w) {
         // A REL and a RELA section both feed the same set, so type 5 found twice, in two
         // sections, is reported once.
         const uint32_t data = w.add_progbits(".data", Bytes(16, 0), kShfAlloc | kShfWrite);
         const auto s = w.add_symbol({.name = "s", .binding = kStbGlobal});
         w.add_rela(kText, 0, s, 5, 0);
         w.add_rel(data, 0, s, 1);
         w.add_rela(data, 8, s, 5, 4);
       },
       {1, 5}},
      {"the whole type byte",
       [](ElfWriter& w) {
         // The flag picks a RELA (true) or REL (false) section for the target. Here it is
         // .rela.text.
         const uint32_t rela = w.relocation_section(kText, true);
         // The symbol index shares r_info with the type byte. 0x1234 and 0xFFFFFF (all 24 symbol
         // bits set) must not leak into the reported types 255 and 0. Neither index is checked
         // against the symbol table here, and inspection still succeeds.
         w.add_relocation_raw(rela, 0, 0x1234, 255);
         w.add_relocation_raw(rela, 4, 0xFFFFFF, 0);
       },
       {0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ElfWriter w;
    w.add_progbits(".text", Bytes(16, 0), kCode);
    c.build(w);
    const auto summary = inspect_object(w.finish());
    ASSERT_TRUE(summary.ok()) << outcome(summary);
    EXPECT_EQ(summary->relocation_types, c.types);
  }
}

// The two damaged-relocation cases need a patch after finish(), so they are spelled out here.
TEST(InspectObjectTest, UnreadableRelocationSectionsAreSkipped) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(16, 0), kCode);
  const uint32_t data = w.add_progbits(".data", Bytes(16, 0), kShfAlloc | kShfWrite);
  const uint32_t good = w.relocation_section(text, true);
  const uint32_t past_end = w.relocation_section(data, true);
  const uint32_t to_null = w.relocation_section(data, false);
  // Three sections with distinct types (2, 7, 3), so the list after the patch shows which sections
  // were skipped.
  w.add_relocation_raw(good, 0, 0, 2);
  w.add_relocation_raw(past_end, 0, 0, 7);
  w.add_relocation_raw(to_null, 0, 0, 3);
  Bytes bytes = w.finish();
  // Before patching, all three sections are read, and their types merge in ascending order.
  ASSERT_THAT(inspect_object(bytes)->relocation_types, ElementsAre(2, 3, 7));

  // 0x7FFFFFF8 is a whole number of 12-byte RELA entries but runs far past the file. Setting
  // sh_info to 0 points the REL section at the null section. Both sections are then skipped.
  patch::set_section_field(bytes, past_end, SectionField::Size, 0x7FFFFFF8);
  patch::set_section_field(bytes, to_null, SectionField::Info, 0);
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.ok()) << outcome(summary);
  EXPECT_THAT(summary->relocation_types, ElementsAre(2));
  // The skipped relocation sections still appear among the section names: only their entries are
  // ignored.
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".data", ".rela.text", ".rela.data",
                                             ".rel.data", ".symtab", ".strtab", ".shstrtab"));
}

TEST(InspectObjectTest, SectionsWithUnreadableNamesAreLeftOut) {
  ElfWriter w;
  w.add_progbits(".text", Bytes(4, 0), kCode);
  w.add_progbits(".data", Bytes(4, 0), kShfAlloc | kShfWrite);
  w.add_section({.name = ".note.kiv", .type = kShtNote, .data = Bytes(12, 0)});
  Bytes bytes = w.finish();
  // Index 2 is .data: index 0 is the null section and index 1 is .text. Its name offset is moved
  // outside .shstrtab, so only that section drops out and inspection still succeeds.
  patch::set_section_field(bytes, 2, SectionField::Name, 0xFFFFFF);
  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.ok()) << outcome(summary);
  EXPECT_THAT(summary->sections,
              ElementsAre(".text", ".note.kiv", ".symtab", ".strtab", ".shstrtab"));
}

TEST(InspectObjectTest, MalformedObjectsFailAsObjectErrors) {
  const Bytes sample = kiv_fixtures::sample_kernel_object();
  struct Case {
    const char* label;
    std::function<void(Bytes&)> mutate;
    std::string message;
  };
  const Case cases[] = {
      {"header cut after the machine", [](Bytes& b) { b.resize(40); },
       "object error: file is shorter than an ELF header"},
      {"section table past the end",
       [](Bytes& b) { patch::put_u32(b, patch::kShoff, static_cast<uint32_t>(b.size())); },
       "object error: section header table is out of bounds"},
      {"huge section count", [](Bytes& b) { patch::put_u16(b, patch::kShnum, 0xFFFF); },
       "object error: section header table is out of bounds"},
      {"symbol table larger than the file",
       [](Bytes& b) { patch::set_section_field(b, 5, SectionField::Size, 0xFFFFFFF0); },
       "object error: symbol table is out of bounds"},
  };
  // The symbol-table case patches section 5 blindly, so this guards that index 5 is really the
  // symbol table in the sample.
  ASSERT_EQ(patch::section_field(sample, 5, SectionField::Type), kShtSymtab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bytes = sample;
    c.mutate(bytes);
    const auto result = inspect_object(bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Object);
  }
}

// Every prefix of a real object is handled without reading past it (the sanitizers watch). The
// writer puts the section header table last, so every strict prefix has lost part of it.
TEST(InspectObjectTest, EveryTruncationIsAnError) {
  const Bytes sample = kiv_fixtures::sample_kernel_object();
  for (size_t length = 0; length < sample.size(); ++length) {
    SCOPED_TRACE(length);
    // A fresh allocation of exactly `length` bytes, so that ASan sees any read past the end.
    const Bytes prefix(sample.begin(), sample.begin() + length);
    const auto result = inspect_object(prefix);
    ASSERT_FALSE(result.ok());
    // Prefixes under 20 bytes cannot hold the machine field and fail the raw checks. Every longer
    // prefix passes them and fails in the reader.
    EXPECT_EQ(result.error().kind(), length < 20 ? ElfError::Kind::Link : ElfError::Kind::Object);
  }
}

TEST(InspectObjectTest, CompressedSectionsNeedNotBeReadable) {
  ElfWriter w;
  w.add_progbits(".text", Bytes(4, 0), kCode);
  const uint32_t debug = w.add_section(
      {.name = ".debug_info", .data = Bytes(256, 1), .compression = kElfCompressZlib});
  Bytes bytes = w.finish();
  // The stored contents start with a 12-byte ELF32 compression header, so this is the first byte
  // of the zlib stream. Setting its first two bytes to 0xFF breaks the stream.
  const uint32_t stream = patch::section_field(bytes, debug, SectionField::Offset) + 12;
  bytes[stream] = bytes[stream + 1] = 0xFF;
  // Parsing still succeeds and only reading the section's contents fails. That proves the damage
  // is real and that the inspection below does not decompress sections to list their names.
  const auto file = ElfFile::parse(bytes);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE(file->section_data(debug).ok());

  const auto summary = inspect_object(bytes);
  ASSERT_TRUE(summary.ok()) << outcome(summary);
  EXPECT_THAT(summary->sections,
              ElementsAre(".text", ".debug_info", ".symtab", ".strtab", ".shstrtab"));
}

TEST(InspectJsonTest, MatchesTheDocumentedLayoutByteForByte) {
  ElfWriter w;
  w.add_progbits(".text", Bytes(8, 0), kCode);
  w.add_symbol({.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = kText});
  const auto summary = inspect_object(w.finish());
  ASSERT_TRUE(summary.ok()) << outcome(summary);
  // The layout is a two-space indent with one element per line, an empty array written inline as
  // "[]" and no trailing newline. Besides .text, the writer adds .symtab, .strtab and .shstrtab on
  // its own.
  EXPECT_EQ(object_summary_json(*summary),
            "{\n"
            "  \"architecture\": \"Brennock\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \".symtab\",\n"
            "    \".strtab\",\n"
            "    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"main\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [],\n"
            "  \"relocation_types\": []\n"
            "}");
}

TEST(InspectJsonTest, EscapesNamesAndListsNumbers) {
  // The summary is built by hand, so the renderer is shown to keep the given order rather than
  // sorting anything itself.
  const ObjectSummary summary{
      .architecture = "Brennock",
      .sections = {},
      .defined_symbols = {"quote\"back\\slash", "tab\tctl\x01/\xC3\xA9"},
      .undefined_symbols = {"ext"},
      .relocation_types = {1, 5, 255},
  };
  EXPECT_EQ(object_summary_json(summary),
            "{\n"
            "  \"architecture\": \"Brennock\",\n"
            "  \"sections\": [],\n"
            "  \"defined_symbols\": [\n"
            "    \"quote\\\"back\\\\slash\",\n"
            "    \"tab\\tctl\\u0001/\xC3\xA9\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [\n"
            "    \"ext\"\n"
            "  ],\n"
            "  \"relocation_types\": [\n"
            "    1,\n"
            "    5,\n"
            "    255\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace kiv_elf
