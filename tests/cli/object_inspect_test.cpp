// object-inspect as a process: the exact JSON on stdout and the reports of rejected objects.
#include <gtest/gtest.h>

#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/elf_writer.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;
namespace elf = kiv_elf;

// The writer returns each new section's index, so `text` and `data` can serve as the `shndx` of
// the symbols and relocations added below.
TEST(ObjectInspect, PrintsTheSummaryAsPrettyJson) {
  kiv_fixtures::ElfWriter w;
  uint32_t text =
      w.add_progbits(".text", std::vector<uint8_t>(16), elf::kShfAlloc | elf::kShfExecinstr);
  uint32_t data = w.add_progbits(".data", std::vector<uint8_t>(8), elf::kShfAlloc | elf::kShfWrite);
  auto main_fn = w.add_symbol({.name = "main",
                               .type = elf::kSttFunc,
                               .binding = elf::kStbGlobal,
                               .shndx = static_cast<uint16_t>(text)});
  w.add_symbol({.name = "_start",
                .type = elf::kSttNotype,
                .binding = elf::kStbGlobal,
                .shndx = static_cast<uint16_t>(text)});
  w.add_symbol({.name = "Zeta",
                .type = elf::kSttObject,
                .binding = elf::kStbLocal,
                .shndx = static_cast<uint16_t>(data)});
  // Neither this local untyped `$d` nor the file symbol below appears in defined_symbols, though
  // both are given a section.
  w.add_symbol({.name = "$d",
                .type = elf::kSttNotype,
                .binding = elf::kStbLocal,
                .shndx = static_cast<uint16_t>(data)});
  w.add_symbol(
      {.name = "k.c", .type = elf::kSttFile, .binding = elf::kStbLocal, .shndx = elf::kShnAbs});
  // With no `shndx` given, this symbol is reported under undefined_symbols, and its embedded quote
  // must come out JSON-escaped.
  auto ext = w.add_symbol({.name = "host\"call", .binding = elf::kStbGlobal});
  // Type 5 is used by two of the three relocations yet listed once, after 1: relocation_types is
  // deduplicated and ascending.
  w.add_rela(text, 0, ext, 5, 0);
  w.add_rela(text, 4, main_fn, 1, 0);
  w.add_rela(data, 0, ext, 5, 4);

  TempDir dir;
  auto r = run_cli({"object-inspect", write(dir, "k.o", w.finish())}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  // Defined names are in byte order, not insertion order: 'Z' (0x5A) sorts before '_' (0x5F),
  // which sorts before 'm'.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"architecture\": \"Brennock\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \".data\",\n"
            "    \".rela.text\",\n"
            "    \".rela.data\",\n"
            "    \".symtab\",\n"
            "    \".strtab\",\n"
            "    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"Zeta\",\n"
            "    \"_start\",\n"
            "    \"main\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [\n"
            "    \"host\\\"call\"\n"
            "  ],\n"
            "  \"relocation_types\": [\n"
            "    1,\n"
            "    5\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

TEST(ObjectInspect, RejectedObjectsReportTheLinkOrReaderError) {
  kiv_fixtures::ElfWriter x86;
  // Machine 40 is reported in hex, as 0x28, in the expected message.
  x86.header.machine = 40;
  std::vector<uint8_t> big_endian = kiv_fixtures::ElfWriter().finish();
  // Byte 5 of the ELF identification is the data encoding, and 2 marks big-endian, so this
  // otherwise valid file fails the same check as the 19-byte one.
  big_endian[5] = 2;
  std::vector<uint8_t> cut_table = kiv_fixtures::ElfWriter().finish();
  // Dropping the last 8 bytes leaves the header checks passing, so the failure comes from the
  // object reader instead.
  cut_table.resize(cut_table.size() - 8);

  // `report_prefix` is matched only at the start of stderr, because a reader error carries its
  // cause after the prefix.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string report_prefix;
  } cases[] = {
      {"short.o", std::vector<uint8_t>(19, 0x7f),
       "Error: link error: kernel object is not little-endian ELF32\n"},
      {"be.o", big_endian, "Error: link error: kernel object is not little-endian ELF32\n"},
      {"x86.o", x86.finish(), "Error: link error: ELF machine 0x28 is not Brennock\n"},
      {"cut.o", cut_table, "Error: object error: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = run_cli({"object-inspect", write(dir, c.name, c.bytes)}, quiet());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(r.err.rfind(c.report_prefix, 0), 0u) << c.name << ": " << r.err;
  }
}

TEST(ObjectInspect, ReaderErrorsShowTheirCause) {
  std::vector<uint8_t> cut_table = kiv_fixtures::ElfWriter().finish();
  cut_table.resize(cut_table.size() - 8);
  TempDir dir;
  auto r = run_cli({"object-inspect", write(dir, "cut.o", cut_table)}, quiet());
  ASSERT_EQ(r.status, 1);
  // A reader error puts its cause after a blank line, under "Caused by:", indented four spaces.
  EXPECT_NE(r.err.find("\n\nCaused by:\n    "), std::string::npos) << r.err;
}

}  // namespace
