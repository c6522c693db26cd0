// Objects that are unusual or built to hurt: sections that claim more bytes than the file holds,
// symbols whose section is given through .symtab_shndx, and relocation sections that overlap in
// the file. Inspection and linking must answer as for a plain object, without the memory or
// the repeated work the claims would cost if taken at their word.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "elf/inspect.h"
#include "elf/link.h"
#include "tools/elf_writer.h"

namespace {

using namespace kiv_elf;
using kiv_fixtures::ElfWriter;
namespace patch = kiv_fixtures::elf_patch;
using patch::SectionField;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCode = kShfAlloc | kShfExecinstr;
constexpr uint32_t kData = kShfAlloc | kShfWrite;

LinkOptions options_for(std::string entry) {
  LinkOptions options;
  options.image_base = 0x4C000;
  options.entry_symbol = std::move(entry);
  return options;
}

kiv_support::Result<LinkedImage, ElfError> link_one(const Bytes& object,
                                                    const LinkOptions& options) {
  const std::span<const uint8_t> views[] = {object};
  return link(views, options);
}

std::string outcome(const kiv_support::Result<LinkedImage, ElfError>& linked) {
  return linked.ok() ? "(linked)" : linked.error().message();
}

uint32_t word_at(const Bytes& bytes, size_t offset) {
  return bytes.at(offset) | (bytes.at(offset + 1) << 8) | (bytes.at(offset + 2) << 16) |
         (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

void append_u32(Bytes& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Elf32_Chdr (zlib, `declared` bytes) and `stream`.
Bytes compressed_contents(uint32_t declared, const Bytes& stream) {
  Bytes out;
  append_u32(out, kElfCompressZlib);
  append_u32(out, declared);
  append_u32(out, 4);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- sizes from the file are checked before they are allocated --------------------------------

TEST(HostileSizes, SectionClaimingMoreThanTheFileFailsWithoutAllocatingIt) {
  // 200 KiB of noise may inflate to 200 MiB as far as zlib's ratio goes; it is not a stream.
  Bytes noise(200 << 10);
  uint32_t state = 1;
  for (uint8_t& byte : noise)
    byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  struct Case {
    const char* label;
    Bytes object;
    std::string message;
  };
  std::vector<Case> cases;
  {
    ElfWriter w;
    const uint32_t text = w.add_section({.name = ".text",
                                         .flags = kCode | kShfCompressed,
                                         .data = compressed_contents(200u << 20, noise)});
    w.add_symbol(
        {.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = uint16_t(text)});
    cases.push_back({"compressed section declaring 200 MiB", w.finish(),
                     "link error: section data size mismatch"});
  }
  {
    ElfWriter w;
    const uint32_t text = w.add_progbits(".text", Bytes(4, 0), kCode);
    w.add_symbol(
        {.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = uint16_t(text)});
    Bytes object = w.finish();
    patch::set_section_field(object, text, SectionField::Size, 256u << 20);
    cases.push_back({"256 MiB section stored past the end of the file", std::move(object),
                     "object error: contents of section 1 are out of bounds"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const long before = peak_rss_kib();
    EXPECT_EQ(outcome(link_one(c.object, options_for("main"))), c.message);
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak memory gained";
  }
}

TEST(HostileSizes, CompressedSectionOfItsOwnStoredSizeIsInflatedIntoTheImage) {
  // The linker places sh_size bytes, so a compressed section links when its contents are as long
  // as its stored form: a short stream padded to the declared size.
  Bytes code(256);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i / 16);
  uLongf stream_size = compressBound(code.size());
  Bytes stream(stream_size);
  ASSERT_EQ(compress2(stream.data(), &stream_size, code.data(), code.size(), 9), Z_OK);
  stream.resize(stream_size);
  Bytes stored = compressed_contents(static_cast<uint32_t>(code.size()), stream);
  ASSERT_LT(stored.size(), code.size());
  stored.resize(code.size(), 0);

  ElfWriter w;
  const uint32_t text =
      w.add_section({.name = ".text", .flags = kCode | kShfCompressed, .data = stored});
  w.add_symbol({.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = uint16_t(text)});
  const auto image = link_one(w.finish(), options_for("main"));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->bytes, code);
}

// ---- extended section indices ----------------------------------------------------------------

// main and table are defined through SHN_XINDEX; main's code refers to table. `word` replaces
// main's .symtab_shndx word when given.
Bytes extended_object(std::optional<uint32_t> word = std::nullopt) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(8, 0), kCode);
  const uint32_t data = w.add_progbits(".data", Bytes(4, 0), kData);
  w.add_symbol({.name = "main",
                .type = kSttFunc,
                .binding = kStbGlobal,
                .shndx = kShnXindex,
                .extended_shndx = word.value_or(text)});
  const auto table = w.add_symbol({.name = "table",
                                   .value = 2,
                                   .type = kSttObject,
                                   .binding = kStbGlobal,
                                   .shndx = kShnXindex,
                                   .extended_shndx = data});
  w.add_rela(text, 4, table, 4, 0);
  return w.finish();
}

TEST(ExtendedIndices, SymbolsResolveThroughSymtabShndx) {
  const Bytes object = extended_object();
  const auto parsed = ElfFile::parse(object);
  ASSERT_TRUE(parsed.ok());
  const auto symbols = parsed->symbols();
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[1].shndx, kShnXindex);
  EXPECT_EQ(symbols[1].section, 1u);
  EXPECT_EQ(symbols[2].section, 2u);

  const auto image = link_one(object, options_for("main"));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->entry, 0x4C000u);
  EXPECT_EQ(image->symbols.at("table"), 0x4C00Au);
  EXPECT_EQ(word_at(image->bytes, 4), 0x4C00Au) << "the relocation through table";

  const auto summary = inspect_object(object);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"main", "table"}));
  EXPECT_EQ(summary->undefined_symbols, std::vector<std::string>{});
}

TEST(ExtendedIndices, WithoutAWordTheSymbolHasNoSection) {
  struct Case {
    const char* label;
    Bytes object;
  };
  // extended_object() with one header field of .symtab_shndx changed.
  const auto bent = [](SectionField field, uint32_t value) {
    Bytes object = extended_object();
    for (uint32_t i = 1;; ++i) {
      if (patch::section_field(object, i, SectionField::Type) != kShtSymtabShndx) continue;
      patch::set_section_field(object, i, field, value);
      return object;
    }
  };
  const Case cases[] = {
      {"word 0", extended_object(0)},
      {"table ending before main's word", bent(SectionField::Size, 4)},
      {"table linked to no symbol table", bent(SectionField::Link, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = ElfFile::parse(c.object);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->symbols()[1].section, 0u);
    EXPECT_EQ(outcome(link_one(c.object, options_for("main"))),
              "link error: missing retained symbol main");
  }
}

TEST(ExtendedIndices, IndicesInTheReservedRangeNameRealSections) {
  // 0xFF10 sections: the section counts and the name-table index live in section 0, and main's
  // section index lies where st_shndx could only say "reserved".
  ElfWriter w;
  w.header.extended_section_count = true;
  w.header.extended_name_index = true;
  for (uint32_t i = 1; i < 0xFF05; ++i) w.add_section({.name = "n"});
  const uint32_t text = w.add_progbits(".text", {1, 2, 3, 4}, kCode);
  ASSERT_EQ(text, 0xFF05u);
  w.add_symbol({.name = "main",
                .type = kSttFunc,
                .binding = kStbGlobal,
                .shndx = kShnXindex,
                .extended_shndx = text});
  const auto image = link_one(w.finish(), options_for("main"));
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(image->entry, 0x4C000u);
}

// ---- relocation sections that overlap in the file --------------------------------------------

// A table of relocation entries as [first, end) of a pool of REL entries.
struct Range {
  uint32_t first;
  uint32_t end;
};

// One object whose .text has REL sections over `ranges` of `pool`: with `shared`, every section
// points into the one pool in the file; otherwise each holds its own copy of its entries, which
// the linker walks one after another as written.
Bytes overlapping_object(const std::vector<Range>& ranges, bool shared) {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", Bytes(16, 0), kCode);
  const auto main = w.add_symbol(
      {.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = uint16_t(text)});
  const auto lo =
      w.add_symbol({.name = "lo", .value = 0x10, .binding = kStbGlobal, .shndx = kShnAbs});
  const auto hi =
      w.add_symbol({.name = "hi", .value = 0x2000, .binding = kStbGlobal, .shndx = kShnAbs});
  const auto missing = w.add_symbol({.name = "missing", .binding = kStbGlobal});
  // Entries 0-3 write the same word with different values and widths; 4 lies past the section;
  // 5 names an undefined symbol; 6 writes the last word.
  const struct {
    uint32_t offset;
    kiv_fixtures::SymbolRef symbol;
    uint8_t type;
  } entries[] = {{0, main, 4}, {0, lo, 1},      {0, hi, 2}, {2, lo, 1},
                 {16, lo, 4},  {8, missing, 4}, {12, hi, 4}};
  Bytes pool;
  for (const auto& e : entries) {
    append_u32(pool, e.offset);
    append_u32(pool, (w.symbol_index(e.symbol) << 8) | e.type);
  }
  const uint32_t pool_section = w.add_section({.name = ".pool", .data = pool});
  std::vector<uint32_t> tables;
  for (const Range& r : ranges) {
    Bytes own(pool.begin() + r.first * kRelSize, pool.begin() + r.end * kRelSize);
    tables.push_back(w.add_section(
        {.name = ".rel.text", .type = kShtRel, .info = text, .data = shared ? Bytes{} : own}));
  }
  Bytes object = w.finish();
  if (shared) {
    const uint32_t base = patch::section_field(object, pool_section, SectionField::Offset);
    for (size_t i = 0; i < ranges.size(); ++i) {
      patch::set_section_field(object, tables[i], SectionField::Offset,
                               base + ranges[i].first * kRelSize);
      patch::set_section_field(object, tables[i], SectionField::Size,
                               (ranges[i].end - ranges[i].first) * kRelSize);
    }
  }
  return object;
}

TEST(OverlappingRelocations, SharedEntriesGiveWhatTheCopiesGive) {
  struct Case {
    const char* label;
    std::vector<Range> ranges;
    std::string outcome;  // of the link, to show which path each case takes
  };
  const Case cases[] = {
      {"one range three times", {{0, 3}, {0, 3}, {0, 3}}, "(linked)"},
      {"a range again after another one", {{0, 2}, {2, 4}, {0, 2}}, "(linked)"},
      {"shifted overlaps", {{0, 3}, {1, 4}, {2, 4}, {1, 2}}, "(linked)"},
      {"nested", {{0, 4}, {1, 3}, {2, 3}}, "(linked)"},
      {"an entry past the section repeated after a good one",
       {{3, 5}, {0, 5}, {6, 7}},
       "link error: relocation outside section"},
      // At their last meetings the entry past the section comes before the undefined symbol.
      {"the undefined symbol is met first",
       {{5, 6}, {4, 6}},
       "link error: undefined symbol missing"},
      {"empty and disjoint tables beside overlapping ones",
       {{0, 0}, {6, 7}, {1, 3}, {2, 3}},
       "(linked)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes shared = overlapping_object(c.ranges, true);
    const Bytes copies = overlapping_object(c.ranges, false);
    const auto parsed = ElfFile::parse(shared);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed->shares_entries(1));

    const auto expected = link_one(copies, options_for("main"));
    const auto linked = link_one(shared, options_for("main"));
    EXPECT_EQ(outcome(expected), c.outcome);
    ASSERT_EQ(outcome(linked), outcome(expected));
    if (linked.ok()) {
      EXPECT_EQ(linked->bytes, expected->bytes);
    }

    const auto summary = inspect_object(shared);
    const auto expected_summary = inspect_object(copies);
    ASSERT_TRUE(summary.ok() && expected_summary.ok());
    EXPECT_EQ(summary->relocation_types, expected_summary->relocation_types);
  }
}

TEST(OverlappingRelocations, EachSharedEntryIsVisitedOnceInTheRequestedOrder) {
  // Tables over entries [0,3), [1,4) and [0,2): first meetings 0 1 2 (table 0), 3 (table 1);
  // last meetings 2 3 (table 1), 0 1 (table 2).
  const Bytes object = overlapping_object({{0, 3}, {1, 4}, {0, 2}}, true);
  const auto parsed = ElfFile::parse(object);
  ASSERT_TRUE(parsed.ok());
  const auto walk = [&](Repeats order) {
    std::vector<uint32_t> offsets;
    parsed->for_each_relocation(1, order, [&](const Relocation& r) {
      offsets.push_back(r.offset << 8 | r.type);
      return true;
    });
    return offsets;
  };
  const uint32_t e0 = 0 << 8 | 4, e1 = 0 << 8 | 1, e2 = 0 << 8 | 2, e3 = 2 << 8 | 1;
  EXPECT_EQ(walk(Repeats::First), (std::vector<uint32_t>{e0, e1, e2, e3}));
  EXPECT_EQ(walk(Repeats::Last), (std::vector<uint32_t>{e2, e3, e0, e1}));
}

}  // namespace
