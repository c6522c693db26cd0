// The tile-image linker on small objects written with ElfWriter: where sections land (regions,
// alignment padding, region jumps), which sections are kept, what the symbol table holds, how
// relocations resolve, the segments, every reachable error text and the four log events.
#include "elf/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elf/link_passes.h"
#include "support/log.h"
#include "tests/elf/link_testing.h"
#include "tests/testkit/log_recorder.h"
#include "tools/elf_writer.h"
#include "tools/link_objects.h"

namespace {

using namespace kiv_elf;
using kiv_fixtures::ElfWriter;
using kiv_fixtures::SymbolRef;

// Flags for code sections (allocated and executable) and for writable data (allocated and
// writable).
constexpr uint32_t kCode = kShfAlloc | kShfExecinstr;
constexpr uint32_t kData = kShfAlloc | kShfWrite;

// Narrows a section index from ElfWriter to the 16-bit shndx field of a SymbolDraft. The fixtures
// here only use small indices.
uint16_t at(uint32_t section) {
  return static_cast<uint16_t>(section);
}

// Adds a global function symbol at byte offset value inside the given section.
SymbolRef global(ElfWriter& w, std::string name, uint32_t section, uint32_t value = 0) {
  return w.add_symbol({.name = std::move(name),
                       .value = value,
                       .type = kSttFunc,
                       .binding = kStbGlobal,
                       .shndx = at(section)});
}
// With no shndx the draft is undefined, so the name must be resolved from another object or from
// the externals.
SymbolRef undefined(ElfWriter& w, std::string name) {
  return w.add_symbol({.name = std::move(name), .binding = kStbGlobal});
}
std::vector<uint8_t> filled(size_t size, uint8_t byte) {
  return std::vector<uint8_t>(size, byte);
}

// The spans point into files, so files must outlive the call. link() itself takes only views.
kiv_support::Result<LinkedImage, ElfError> link_all(const std::vector<std::vector<uint8_t>>& files,
                                                    const LinkOptions& options) {
  std::vector<std::span<const uint8_t>> views(files.begin(), files.end());
  return link(views, options);
}

// With no regions given, the image starts at the base: see WithoutRegionsTheImageStartsAtTheBase.
LinkOptions options_for(std::string entry, std::vector<std::pair<uint32_t, uint32_t>> regions = {},
                        uint32_t base = 0x4C000) {
  LinkOptions options;
  options.image_base = base;
  options.regions = std::move(regions);
  options.entry_symbol = std::move(entry);
  return options;
}

// Returns "(linked)" on success, so a case that expects an error but links shows a readable
// mismatch.
std::string link_error(const std::vector<std::vector<uint8_t>>& files, const LinkOptions& options) {
  const auto result = link_all(files, options);
  if (result.ok()) return "(linked)";
  return result.error().message();
}

// Reads a little-endian 32-bit word, and at() throws rather than reading past the image. The top
// byte is widened to uint32_t first, so a byte of 0x80 or more is not shifted into the sign bit of
// int.
uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes.at(offset) | (bytes.at(offset + 1) << 8) | (bytes.at(offset + 2) << 16) |
         (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

// ---- placement -------------------------------------------------------------------------------

TEST(LinkPlacement, WithoutRegionsTheImageStartsAtTheBase) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", filled(8, 0x11), kCode, 8);
  global(w, "main", text);
  const auto image = link_all({w.finish()}, options_for("main"));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->base, 0x4C000u);
  EXPECT_EQ(image->entry, 0x4C000u);
  EXPECT_EQ(image->bytes, filled(8, 0x11));
  // Segment fields are the load address, the offset into bytes, and the length.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C000, 0, 8}}));
}

TEST(LinkPlacement, AlignmentGapAtTheRegionStartIsPaddingOutsideEverySegment) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", filled(4, 0x22), kCode, 8);
  global(w, "main", text);
  // The region starts at 0x4C004, and alignment 8 moves .text to 0x4C008. The image bytes still
  // begin at the region start, so four leading zeros come before the code.
  const auto image = link_all({w.finish()}, options_for("main", {{0x4C004, 0x80000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->entry, 0x4C008u);
  EXPECT_EQ(image->bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22}));
  // The leading padding belongs to no segment: the only segment starts at file offset 4.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C008, 4, 4}}));
}

TEST(LinkPlacement, GapBetweenSectionsIsZeroPaddingAndSplitsSegments) {
  ElfWriter w;
  const uint32_t a = w.add_progbits(".text.a", filled(6, 0xAA), kCode, 2);
  const uint32_t b = w.add_progbits(".text.b", filled(4, 0xBB), kCode, 4);
  const auto b_sym = global(w, "b", b);
  global(w, "main", a);
  w.add_rela(a, 0, b_sym, 0, 0);  // keeps .text.b without changing a byte
  // .text.a covers 0x1000 to 0x1005. Alignment 4 puts .text.b at 0x1008, leaving two zero bytes
  // that end the first segment.
  const auto image = link_all({w.finish()}, options_for("main", {{0x1000, 0x2000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->symbols, (SymbolTable{{"b", 0x1008}, {"main", 0x1000}}));
  EXPECT_EQ(image->bytes, (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0xBB,
                                                0xBB, 0xBB, 0xBB}));
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 6}, {0x1008, 8, 4}}));
}

TEST(LinkPlacement, ARegionJumpAddsNoPaddingAndNeverGoesBack) {
  ElfWriter w;
  const uint32_t s1 = w.add_progbits(".s1", filled(12, 1), kCode, 4);
  const uint32_t s2 = w.add_progbits(".s2", filled(8, 2), kCode, 4);
  const uint32_t s3 = w.add_progbits(".s3", filled(2, 3), kCode, 1);
  global(w, "main", s1);
  global(w, "two", s2);
  global(w, "three", s3);
  // The linker orders regions by start, so the 16-byte region at 0x1000 is filled first.
  LinkOptions options = options_for("main", {{0x2000, 0x3000}, {0x1000, 0x1010}});  // unsorted
  // Nothing refers to .s2 or .s3, so they survive only as retained roots.
  options.retained_symbols = {"two", "three"};
  const auto image = link_all({w.finish()}, options);
  ASSERT_TRUE(image.ok()) << image.error().message();
  // .s2 does not fit behind .s1 and moves on; .s3 would fit in the first region but follows .s2.
  EXPECT_EQ(image->symbols, (SymbolTable{{"main", 0x1000}, {"three", 0x2008}, {"two", 0x2000}}));
  std::vector<uint8_t> expected = filled(12, 1);
  for (uint8_t byte : {2, 2, 2, 2, 2, 2, 2, 2, 3, 3}) expected.push_back(byte);
  EXPECT_EQ(image->bytes, expected);
  // The region jump adds no bytes to the image: .s2's data follows .s1's at file offset 12, though
  // its address jumps to 0x2000.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 12}, {0x2000, 12, 10}}));
}

TEST(LinkPlacement, NobitsTakesItsSizeAsZerosInsideASegment) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", filled(4, 0x5A), kCode, 4);
  const uint32_t bss = w.add_nobits(".bss", 8, kData, 4);
  global(w, "main", text);
  const auto buffer =
      w.add_symbol({.name = "buffer", .type = kSttObject, .binding = kStbGlobal, .shndx = at(bss)});
  w.add_rela(text, 0, buffer, 0, 0);
  const auto image = link_all({w.finish()}, options_for("main", {{0x1000, 0x2000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  // The 8 bytes of .bss are stored as zeros right after .text, so one segment covers both.
  EXPECT_EQ(image->bytes, (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 12}}));
  EXPECT_EQ(image->symbols.at("buffer"), 0x1004u);
}

TEST(LinkPlacement, ContentsMustBeExactlyTheSectionSize) {
  // sh_size of a compressed section is its stored size, so its decompressed contents differ.
  ElfWriter w;
  std::vector<uint8_t> code(64);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 37);
  const uint32_t text = w.add_section({.name = ".text",
                                       .type = kShtProgbits,
                                       .flags = kCode,
                                       .data = code,
                                       .compression = kElfCompressZlib});
  global(w, "main", text);
  // The size mismatch is a link error, raised when the section is copied into the image.
  EXPECT_EQ(link_error({w.finish()}, options_for("main")),
            "link error: section data size mismatch");
}

// ---- reachability ----------------------------------------------------------------------------

TEST(LinkReachability, FollowsRelocationsAcrossObjectsAndDropsTheRest) {
  ElfWriter first;
  const uint32_t text = first.add_progbits(".text", filled(8, 0), kCode);
  first.add_progbits(".text.unused", filled(8, 0), kCode);
  global(first, "main", text);
  // main refers to helper only by name; the second object defines it.
  first.add_rela(text, 0, undefined(first, "helper"), 0, 0);

  ElfWriter second;
  const uint32_t helper = second.add_progbits(".text.helper", filled(4, 0), kCode);
  const uint32_t table = second.add_progbits(".rodata", filled(4, 0), kShfAlloc);
  second.add_progbits(".rodata.unused", filled(4, 0), kShfAlloc);
  global(second, "helper", helper);
  // The relocation goes through an unnamed local section symbol, which is enough to keep .rodata.
  const auto table_section =
      second.add_symbol({.type = kSttSection, .shndx = at(table)});  // local section symbol
  second.add_rela(helper, 0, table_section, 0, 0);

  const std::vector<std::vector<uint8_t>> files{first.finish(), second.finish()};
  std::vector<ElfFile> parsed;
  for (const auto& file : files) parsed.push_back(*ElfFile::parse(file));
  const std::vector<std::string> roots{"main"};
  const auto kept = reachable_sections(parsed, roots);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  // SectionId pairs an object index with a section index. Both .unused sections and nothing else
  // are absent.
  EXPECT_EQ(kept->items(), (std::vector<SectionId>{{0, text}, {1, helper}, {1, table}}));
  EXPECT_EQ(kept->size(), 3u);

  const auto image = link_all(files, options_for("main", {{0x1000, 0x2000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  // Bytes: .text (8) + .text.helper (4) + .rodata (4). The section symbol has no name, so it adds
  // no entry to the table.
  EXPECT_EQ(image->bytes.size(), 16u);
  EXPECT_EQ(image->symbols, (SymbolTable{{"helper", 0x1008}, {"main", 0x1000}}));
}

TEST(LinkReachability, SectionsThatAreNeverPlacedLeaveTheirSymbolsOut) {
  struct Case {
    const char* what;
    kiv_fixtures::SectionDraft section;
  } cases[] = {
      {"zero-sized", {.name = ".text.empty", .flags = kCode}},
      {"not allocated", {.name = ".comment", .data = filled(4, 1)}},
      {"TLS data", {.name = ".tdata", .flags = kData | kShfTls, .data = filled(4, 1)}},
      {"TLS bss",
       {.name = ".tbss", .type = kShtNobits, .flags = kData | kShfTls, .nobits_size = 4}},
  };
  for (const Case& c : cases) {
    // Retained as a root, the section is kept but not placed: its symbol is simply absent.
    ElfWriter w;
    const uint32_t text = w.add_progbits(".text", filled(4, 0), kCode);
    // Each case adds a section that is kept as a root but never placed: it is empty, not
    // allocated, or TLS data.
    const uint32_t odd = w.add_section(c.section);
    global(w, "main", text);
    const auto x =
        w.add_symbol({.name = "x", .type = kSttObject, .binding = kStbGlobal, .shndx = at(odd)});
    LinkOptions options = options_for("main", {{0x1000, 0x2000}});
    options.retained_symbols = {"x"};
    const auto image = link_all({w.finish()}, options);
    ASSERT_TRUE(image.ok()) << c.what << ": " << image.error().message();
    EXPECT_EQ(image->symbols, (SymbolTable{{"main", 0x1000}})) << c.what;
    EXPECT_EQ(image->bytes.size(), 4u) << c.what;

    // A relocation through the symbol has no address to use.
    w.add_rela(text, 0, x, 4, 0);
    EXPECT_EQ(link_error({w.finish()}, options), "link error: symbol refers to discarded section")
        << c.what;
  }
}

TEST(LinkReachability, TlsCodeIsPlaceable) {
  ElfWriter w;
  // The TLS flag alone does not stop placement: executable TLS code is placed, unlike the TLS data
  // above.
  const uint32_t text = w.add_progbits(".text", filled(4, 7), kCode | kShfTls);
  global(w, "main", text);
  const auto image = link_all({w.finish()}, options_for("main", {{0x1000, 0x2000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->bytes, filled(4, 7));
}

// ---- symbols and relocations -----------------------------------------------------------------

TEST(LinkSymbols, TableHoldsLocalsAbsoluteGlobalsAndExternalsLast) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", filled(16, 0), kCode);
  const uint32_t data = w.add_progbits(".data", filled(8, 0), kData);
  global(w, "main", text);
  const auto f = global(w, "f", text, 4);
  w.add_symbol({.name = "counter", .value = 4, .type = kSttObject, .shndx = at(data)});  // local
  w.add_symbol({.name = "$x", .shndx = at(text)});  // mapping symbol
  w.add_symbol({.name = "LIMIT", .value = 0x1234, .binding = kStbGlobal, .shndx = kShnAbs});
  w.add_symbol({.name = "local_abs", .value = 7, .shndx = kShnAbs});
  w.add_symbol({.name = "kernel.c", .type = kSttFile, .shndx = kShnAbs});
  const auto host = undefined(w, "host");
  const auto data_section = w.add_symbol({.type = kSttSection, .shndx = at(data)});
  // Through the object's own definition of f, through an external, through a section symbol.
  w.add_rela(text, 0, f, 4, 0);
  w.add_rela(text, 4, host, 4, 8);
  w.add_rela(text, 8, data_section, 4, 4);

  LinkOptions options = options_for("main", {{0x1000, 0x2000}});
  // Externals are applied to the table last, so "f" reads 0x9999 there. The object's own
  // relocation to f still uses its definition at 0x1004.
  options.externals = {{"f", 0x9999}, {"host", 0x7000}};
  const auto image = link_all({w.finish()}, options);
  ASSERT_TRUE(image.ok()) << image.error().message();
  // Absent from the table: the mapping symbol $x, the local absolute local_abs, the file symbol
  // and the unnamed section symbol. A named local (counter) and a global absolute (LIMIT) are
  // kept.
  EXPECT_EQ(image->symbols, (SymbolTable{{"LIMIT", 0x1234},
                                         {"counter", 0x1014},
                                         {"f", 0x9999},
                                         {"host", 0x7000},
                                         {"main", 0x1000}}));
  EXPECT_EQ(word_at(image->bytes, 0), 0x1004u) << "f's own section address, not the external";
  // The external host at 0x7000 plus addend 8.
  EXPECT_EQ(word_at(image->bytes, 4), 0x7008u);
  // .data follows the 16-byte .text at 0x1010, so the section symbol plus addend 4 gives 0x1014,
  // the same address as counter.
  EXPECT_EQ(word_at(image->bytes, 8), 0x1014u);
}

TEST(LinkSymbols, RelocationsPatchAcrossObjectsWithTheImageBase) {
  // main calls helper through the split immediate, which measures from the image base.
  ElfWriter first;
  const uint32_t text = first.add_progbits(".text", {0x00, 0x00, 0x00, 0xFF, 0, 0, 0, 0}, kCode);
  global(first, "main", text);
  const auto helper = undefined(first, "helper");
  first.add_rela(text, 0, helper, 9, 0);
  // A REL entry carries no addend, and the field starts as zero, so the written value is the bare
  // address of helper.
  first.add_rel(text, 4, helper, 4);
  ElfWriter second;
  const uint32_t code = second.add_progbits(".text", filled(4, 0x90), kCode, 16);
  global(second, "helper", code);

  const auto image =
      link_all({first.finish(), second.finish()}, options_for("main", {{0x4C000, 0x80000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  // helper at 0x4C010: (0x4C010 - 0x4C000) / 4 = 4 in the immediate, bits 0xFFF0F000 kept.
  EXPECT_EQ(image->symbols.at("helper"), 0x4C010u);
  EXPECT_EQ(word_at(image->bytes, 0), 0xFF000004u);
  EXPECT_EQ(word_at(image->bytes, 4), 0x4C010u);
  // helper's alignment of 16 moves it from 0x4C008 to 0x4C010, which splits the segments and
  // leaves 8 padding bytes before it.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C000, 0, 8}, {0x4C010, 16, 4}}));
}

TEST(LinkSymbols, ManyObjectsKeepOnlyTheClusterTheEntryReaches) {
  // Four objects of eight 128-byte sections; sections 0-3 of each refer to each other and to the
  // next object's, sections 4-7 form a cluster nothing reaches.
  const auto files = kiv_fixtures::link_bench_objects(
      {.objects = 4, .sections = 8, .section_size = 128, .reachable = 4});
  // o0s0 is the only root; every other kept section is reached from it through relocations.
  const auto image = link_all(files, options_for("o0s0", {{0x10000, 0x20000}}));
  ASSERT_TRUE(image.ok()) << image.error().message();
  // Only one contiguous segment results, since all 16 reached sections are 128 bytes each and fit
  // back to back.
  EXPECT_EQ(image->bytes.size(), 4u * 4 * 128);
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x10000, 0, 2048}}));
  // Per object: globals o{i}s0..3 and the locals of sections 0 and 2.
  EXPECT_EQ(image->symbols.size(), 4u * (4 + 2));
  EXPECT_EQ(image->symbols.at("o1s0"), 0x10200u);
  // o1l1 is object 1's local in its section 2, 64 bytes into that section.
  EXPECT_EQ(image->symbols.at("o1l1"), 0x10200u + 2 * 128 + 64);
  EXPECT_FALSE(image->symbols.contains("o0s4"));
  // o0s0's first relocation: type 4 to o0s1 with addend 0; its second: type 5 (64 bits) to the
  // local o0l0 with addend 4.
  EXPECT_EQ(word_at(image->bytes, 0), 0x10080u);
  EXPECT_EQ(word_at(image->bytes, 8), 0x10044u);
  EXPECT_EQ(word_at(image->bytes, 12), 0u) << "the high half of a 64-bit field";
}

// ---- errors ----------------------------------------------------------------------------------

// One object per fault; each case names the text it must fail with.
TEST(LinkErrors, EveryFaultHasItsText) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> files;
    LinkOptions options;
    std::string message;
  };
  std::vector<Case> cases;
  // Builds one object whose .text holds the global main, with a chosen alignment and size. Most
  // cases add a single fault on top of it.
  const auto simple = [](uint32_t addralign = 4, uint32_t size = 4) {
    ElfWriter w;
    global(w, "main", w.add_progbits(".text", filled(size, 0), kCode, addralign));
    return w;
  };

  {
    // The second file is cut inside its header, so the parse error surfaces as an object error
    // before any link step.
    std::vector<uint8_t> cut = simple().finish();
    cut.resize(40);
    cases.push_back({"unparsable",
                     {simple().finish(), cut},
                     options_for("main"),
                     "object error: file is shorter than an ELF header"});
  }
  cases.push_back({"duplicate global",
                   {simple().finish(), simple().finish()},
                   options_for("main"),
                   "link error: duplicate symbol main"});
  {
    ElfWriter weak = simple();
    // A weak definition in section 1 still counts as a definition and clashes with the strong one.
    weak.add_symbol({.name = "hook", .type = kSttFunc, .binding = kStbWeak, .shndx = 1});
    ElfWriter strong;
    global(strong, "hook", strong.add_progbits(".text", filled(4, 0), kCode));
    cases.push_back({"weak does not yield",
                     {weak.finish(), strong.finish()},
                     options_for("main"),
                     "link error: duplicate symbol hook"});
  }
  {
    ElfWriter w;
    w.add_symbol({.name = "main",
                  .type = kSttFunc,
                  .shndx = at(w.add_progbits(".text", filled(4, 0), kCode))});
    // The entry is looked up as a retained root, and a local main is not found there, so the
    // retained-symbol text is reported, not the entry-symbol one.
    cases.push_back({"local entry",
                     {w.finish()},
                     options_for("main"),
                     "link error: missing retained symbol main"});
  }
  {
    LinkOptions options = options_for("main");
    options.retained_symbols = {"nothing"};
    cases.push_back({"missing root",
                     {simple().finish()},
                     options,
                     "link error: missing retained symbol nothing"});
  }
  cases.push_back({"empty region",
                   {simple().finish()},
                   options_for("main", {{0x80000, 0x80000}}),
                   "link error: invalid executable region"});
  // One bad region fails the link even when another region is valid.
  cases.push_back({"reversed region",
                   {simple().finish()},
                   options_for("main", {{0x1000, 0x2000}, {0x90000, 0x80000}}),
                   "link error: invalid executable region"});
  // Without regions, a base at the top of the 32-bit space leaves no valid region.
  cases.push_back({"default region from the top",
                   {simple().finish()},
                   options_for("main", {}, 0xFFFFFFFF),
                   "link error: invalid executable region"});
  cases.push_back({"alignment 3",
                   {simple(3).finish()},
                   options_for("main"),
                   "link error: non-power-of-two section alignment"});
  // 0xFFFFFFF0 aligned to 32 would be 0x100000000, past 32 bits.
  cases.push_back({"alignment past 32 bits",
                   {simple(32).finish()},
                   options_for("main", {{0xFFFFFFF0, 0xFFFFFFFF}}),
                   "link error: aligned address overflow"});
  {
    ElfWriter w;
    const uint32_t text = w.add_progbits(".text", filled(12, 0), kCode);
    const uint32_t data = w.add_progbits(".data", filled(16, 0), kData);
    global(w, "main", text);
    w.add_rela(text, 0, global(w, "table", data), 0, 0);
    // .text fills 12 of the first region's 16 bytes. .data needs 16 more and the second region
    // holds only 8. The message gives the regions in decimal: 0x1000 is 4096 and 0x2008 is 8200.
    cases.push_back({"no room",
                     {w.finish()},
                     options_for("main", {{0x1000, 0x1010}, {0x2000, 0x2008}}),
                     "link error: retained section .data (16 bytes, alignment 4) cannot fit "
                     "executable regions [(4096, 4112), (8192, 8200)] (24 bytes total, 12 image "
                     "bytes already placed)"});
  }
  {
    ElfWriter w;
    // main lies 0x100 into a section placed at 0xFFFFFF00, so its address would be 0x100000000.
    global(w, "main", w.add_progbits(".text", filled(16, 0), kCode), 0x100);
    cases.push_back({"symbol past 32 bits",
                     {w.finish()},
                     options_for("main", {{0xFFFFFF00, 0xFFFFFFFF}}),
                     "link error: symbol address overflow"});
  }
  {
    // A local name defined in two objects: both sections are placed, so both enter the table.
    const auto with_local = [](bool calls) {
      ElfWriter w;
      const uint32_t text = w.add_progbits(".text", filled(4, 0), kCode);
      w.add_symbol({.name = "loop", .type = kSttFunc, .shndx = at(text)});
      if (calls) {
        global(w, "main", text);
        w.add_rela(text, 0, undefined(w, "other"), 0, 0);
      } else {
        global(w, "other", text);
      }
      return w.finish();
    };
    cases.push_back({"duplicate local",
                     {with_local(true), with_local(false)},
                     options_for("main"),
                     "link error: duplicate symbol loop"});
  }
  {
    ElfWriter w = simple();
    // Section 1 is simple()'s .text. The name is found neither in any object nor in the externals.
    w.add_rela(1, 0, undefined(w, "nowhere"), 4, 0);
    cases.push_back(
        {"undefined", {w.finish()}, options_for("main"), "link error: undefined symbol nowhere"});
  }
  {
    ElfWriter w = simple();
    w.add_rela(
        1, 0,
        w.add_symbol(
            {.name = "pool", .type = kSttObject, .binding = kStbGlobal, .shndx = kShnCommon}),
        4, 0);
    cases.push_back({"common",
                     {w.finish()},
                     options_for("main"),
                     "link error: relocation symbol has no section"});
  }
  {
    ElfWriter w = simple();
    // Symbol index 0 makes the target the one named Absolute in the error, which the relocation
    // step rejects.
    w.add_relocation_raw(w.relocation_section(1, true), 0, 0, 4, 0);
    cases.push_back({"no symbol",
                     {w.finish()},
                     options_for("main"),
                     "link error: unsupported relocation target Absolute"});
  }
  {
    ElfWriter w = simple();
    w.add_relocation_raw(w.relocation_section(1, true), 0, 99, 4, 0);
    cases.push_back({"symbol index out of range",
                     {w.finish()},
                     options_for("main"),
                     "object error: symbol index 99 is out of range"});
  }
  {
    ElfWriter w = simple();
    // The absolute value 0 plus addend -8 goes below zero and is rejected rather than wrapped.
    w.add_rela(1, 0,
               w.add_symbol({.name = "zero", .value = 0, .binding = kStbGlobal, .shndx = kShnAbs}),
               4, -8);
    cases.push_back(
        {"negative", {w.finish()}, options_for("main"), "link error: negative relocation value"});
  }
  {
    ElfWriter w = simple();
    // A type 4 field at offset 2 covers bytes 2 to 5 of a 4-byte section.
    w.add_rela(1, 2, w.add_symbol({.name = "main2", .binding = kStbGlobal, .shndx = kShnAbs}), 4,
               0);
    cases.push_back({"field past the image",
                     {w.finish()},
                     options_for("main"),
                     "link error: relocation outside section"});
  }
  {
    // A field past its own section's end fails even though the next section follows in the
    // image: an object cannot patch another one's bytes.
    ElfWriter w = simple();
    w.add_rela(1, 4, w.add_symbol({.name = "abs", .binding = kStbGlobal, .shndx = kShnAbs}), 4, 0);
    ElfWriter next;
    global(next, "next", next.add_progbits(".text", filled(16, 0), kCode));
    LinkOptions options = options_for("main");
    options.retained_symbols = {"next"};
    cases.push_back({"field past the section",
                     {w.finish(), next.finish()},
                     options,
                     "link error: relocation outside section"});
    // The same field position with type 1 and value 0x12 gets the unrepresentable-value text
    // instead of the bounds text.
    ElfWriter byte = simple();
    byte.add_rela(1, 4, byte.add_symbol({.name = "abs", .binding = kStbGlobal, .shndx = kShnAbs}),
                  1, 0x12);
    cases.push_back({"byte past the section",
                     {byte.finish(), next.finish()},
                     options,
                     "link error: unrepresentable relocation type 1 value 0x12"});
  }
  {
    ElfWriter w = simple();
    w.add_rela(1, 0, undefined(w, "far"), 2, 0);
    LinkOptions options = options_for("main");
    // 0x10000 cannot be represented for type 2, so the error quotes the type and the value in hex.
    options.externals = {{"far", 0x10000}};
    cases.push_back({"unrepresentable",
                     {w.finish()},
                     options,
                     "link error: unrepresentable relocation type 2 value 0x10000"});
  }
  {
    ElfWriter w = simple();
    w.add_rela(1, 0, undefined(w, "x"), 12, 0);
    LinkOptions options = options_for("main");
    options.externals = {{"x", 0}};
    cases.push_back(
        {"unknown type", {w.finish()}, options, "link error: unknown Brennock relocation 12"});
  }
  {
    // The walk meets the second "zed" before the second "abc", though "abc" sorts first.
    const auto locals = [](std::vector<std::string> names, bool entry) {
      ElfWriter w;
      const uint32_t text = w.add_progbits(".text", filled(4, 0), kCode);
      for (auto& name : names) w.add_symbol({.name = name, .type = kSttFunc, .shndx = at(text)});
      global(w, entry ? "main" : "lib" + names[0], text);
      return w;
    };
    // "abc" is defined locally in this object and in the third one, so it duplicates as well. The
    // error still names "zed", so the error is not chosen by sorted name order.
    ElfWriter first = locals({"zed", "abc"}, true);
    first.add_rela(1, 0, undefined(first, "libzed"), 0, 0);
    first.add_rela(1, 0, undefined(first, "libabc"), 0, 0);
    cases.push_back(
        {"first duplicate in walk order",
         {first.finish(), locals({"zed"}, false).finish(), locals({"abc"}, false).finish()},
         options_for("main"),
         "link error: duplicate symbol zed"});
  }
  {
    // An address overflow met before any duplicate is reported first.
    ElfWriter high;
    const uint32_t text = high.add_progbits(".text", filled(16, 0), kCode);
    global(high, "main", text);
    global(high, "far", text, 0x200);
    global(high, "main2", text);
    high.add_symbol({.name = "main2", .type = kSttFunc, .shndx = at(text)});
    cases.push_back({"overflow before duplicate",
                     {high.finish()},
                     options_for("main", {{0xFFFFFF00, 0xFFFFFFFF}}),
                     "link error: symbol address overflow"});
  }
  {
    // A symbol naming a section the file does not have, reached as a root.
    ElfWriter w = simple();
    // Section 50 does not exist, so reaching the root fails as an object error.
    w.add_symbol({.name = "ghost", .type = kSttFunc, .binding = kStbGlobal, .shndx = 50});
    LinkOptions options = options_for("main");
    options.retained_symbols = {"ghost"};
    cases.push_back({"root in a missing section",
                     {w.finish()},
                     options,
                     "object error: section index 50 is out of range"});
  }
  {
    // An undefined symbol whose name is outside the string table, reached through a relocation.
    ElfWriter w = simple();
    const auto bad = undefined(w, "nameless");
    w.add_rela(1, 0, bad, 4, 0);
    const uint32_t index = w.symbol_index(bad);
    std::vector<uint8_t> bytes = w.finish();
    const uint32_t symtab = kiv_fixtures::elf_patch::section_field(
        bytes, w.symtab_index(), kiv_fixtures::elf_patch::SectionField::Offset);
    // kSymbolSize is the entry size and st_name is the first field, so this moves only bad's name
    // offset outside the string table.
    kiv_fixtures::elf_patch::put_u32(bytes, symtab + index * kSymbolSize, 0xFFFFFF);
    cases.push_back({"unreadable name",
                     {bytes},
                     options_for("main"),
                     "object error: symbol " + std::to_string(index) + " has an unreadable name"});
  }
  // A zero-sized .text is never placed, so main is found as a root but has no address. That gives
  // the entry-symbol text, not the retained-symbol text.
  cases.push_back({"entry in an empty section",
                   {simple(4, 0).finish()},
                   options_for("main"),
                   "link error: missing entry symbol main"});

  for (const Case& c : cases) EXPECT_EQ(link_error(c.files, c.options), c.message) << c.what;
}

TEST(LinkErrors, DuplicateGlobalsFailBeforeAnyPlacement) {
  // Also an unplaceable layout: the duplicate is reported, not the region.
  ElfWriter a, b;
  global(a, "main", a.add_progbits(".text", filled(4, 0), kCode));
  global(b, "main", b.add_progbits(".text", filled(4, 0), kCode));
  // The region {5, 5} is empty and would fail as invalid, so the duplicate check must run first.
  EXPECT_EQ(link_error({a.finish(), b.finish()}, options_for("main", {{5, 5}})),
            "link error: duplicate symbol main");
}

// ---- lookups and arithmetic ------------------------------------------------------------------

TEST(LinkPlacementLookup, IndexGivesTheSameFirstEntryAsTheScan) {
  // Entries 0 and 3 both name object 0, section 1, so the index must return the first entry, as
  // the scan does.
  const std::vector<PlacedSection> placements{
      {0, 1, 0x100, 0, 4}, {1, 1, 0x200, 4, 4}, {0, 2, 0x300, 8, 4}, {0, 1, 0x400, 12, 4}};
  const PlacementIndex index(placements);
  for (size_t object = 0; object < 3; ++object) {
    for (uint32_t section = 0; section < 4; ++section) {
      const auto scanned = kiv_elf_testing::placement(placements, object, section);
      const auto indexed = index.find(object, section);
      ASSERT_EQ(scanned.ok(), indexed.ok()) << object << "/" << section;
      if (scanned.ok())
        EXPECT_EQ(*scanned, *indexed);
      else
        EXPECT_EQ(indexed.error().message(), "link error: symbol refers to discarded section");
    }
  }
  EXPECT_EQ(index.find(0, 1)->address, 0x100u) << "the first of two entries";
}

// Each case gives the expected result as a number or as the error text, so success and failure
// share one column.
TEST(LinkAlignment, RoundsUpOrNamesTheFault) {
  struct Case {
    size_t value, alignment;
    std::string result;  // a number or the error text
  } cases[] = {
      {0, 1, "0"},
      {5, 1, "5"},
      {5, 4, "8"},
      {8, 4, "8"},
      {0x4C004, 8, "311304"},
      {5, 0, "link error: non-power-of-two section alignment"},
      {5, 12, "link error: non-power-of-two section alignment"},
      {SIZE_MAX, 2, "link error: alignment overflow"},
      {SIZE_MAX - 2, 4, "link error: alignment overflow"},
      {SIZE_MAX - 3, 4, std::to_string(SIZE_MAX - 3)},
  };
  for (const Case& c : cases) {
    const auto aligned = align(c.value, c.alignment);
    EXPECT_EQ(aligned.ok() ? std::to_string(*aligned) : aligned.error().message(), c.result)
        << c.value << " " << c.alignment;
  }
  // align_address works in 32 bits: 0xFFFFFFF0 is already aligned, but 0xFFFFFFF1 would round up
  // to 0x100000000.
  EXPECT_EQ(*align_address(0xFFFFFFF0, 16), 0xFFFFFFF0u);
  EXPECT_EQ(align_address(0xFFFFFFF1, 16).error().message(),
            "link error: aligned address overflow");
  EXPECT_EQ(align_address(4, 3).error().message(),
            "link error: non-power-of-two section alignment");
}

// ---- log events ------------------------------------------------------------------------------

TEST(LinkLog, FourDebugEventsWithTheirFields) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", filled(8, 0), kCode);
  global(w, "main", text);
  // The quote in this name checks that names are escaped when the symbol table is logged.
  global(w, "q\"x", text, 4);
  const std::vector<std::vector<uint8_t>> files{w.finish()};

  kiv_support::log::ScopedRecorder recorder;
  ASSERT_TRUE(link_all(files, options_for("main", {{0x4C000, 0x80000}})).ok());
  std::vector<std::string> lines;
  for (const auto& event : recorder.events()) {
    ASSERT_EQ(event.target, "kiv_elf");
    ASSERT_EQ(event.level, kiv_support::log::Level::Debug);
    std::string line = event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.rendered();
    lines.push_back(line);
  }
  // Addresses are logged in hex except inside the regions and symbols fields, which use decimal
  // (311296 is 0x4C000 and 524288 is 0x80000).
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "linking tile image objects=1 relocation_base=0x4c000 "
                       "regions=[(311296, 524288)] entry=\"main\"",
                       "retained reachable sections sections=1",
                       "resolved linked symbols symbols={\"main\": 311296, \"q\\\"x\": 311300}",
                       "tile image linked bytes=8 symbols=2 entry=0x4c000",
                   }));
}

TEST(LinkLog, EmptyRegionListIsLoggedAsGiven) {
  ElfWriter w;
  global(w, "main", w.add_progbits(".text", filled(4, 0), kCode));
  const std::vector<std::vector<uint8_t>> files{w.finish()};
  kiv_support::log::ScopedRecorder recorder;
  ASSERT_TRUE(link_all(files, options_for("main")).ok());
  const auto events = recorder.with_message("linking tile image");
  ASSERT_EQ(events.size(), 1u);
  // The regions field is logged as given, "[]", and not as the region derived from the base.
  EXPECT_EQ(events[0].field("regions"), "[]");
}

}  // namespace
