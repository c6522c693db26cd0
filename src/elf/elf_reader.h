// A reader for 32-bit little-endian ELF files held in a caller-owned byte buffer. Parsing builds
// small tables (section headers, symbols, program headers, an index of relocation sections) and
// keeps views into the buffer, which must outlive the ElfFile and everything read from it.
//
// Everything taken from the file is bounds-checked with 64-bit arithmetic before it is read, and
// every table is checked to fit in the buffer before anything is allocated for it, so a forged
// count cannot make the reader allocate more than a small multiple of the file size.
//
// What rejects the file (ElfFile::parse fails):
//   - a buffer shorter than the 52-byte header, a bad magic, a class other than 32-bit or an
//     encoding other than little-endian;
//   - a section header table that is not inside the buffer, or whose e_shentsize is not 40 while
//     it has entries (e_shoff 0 means no table); with e_shnum 0 the count is section 0's sh_size;
//   - a program header table that is not inside the buffer, or whose e_phentsize is not 32 while
//     it has entries (e_phoff 0 means no table; e_phnum 0xFFFF takes the count from section 0's
//     sh_info);
//   - a section-name table index (e_shstrndx, or section 0's sh_link for 0xFFFF) that names no
//     section;
//   - a symbol table (the first SHT_SYMTAB section) that is compressed, not inside the buffer or
//     not a whole number of 16-byte entries, or whose sh_link string table names no section, is
//     compressed or is not inside the buffer.
//
// What degrades instead (the file is accepted):
//   - a section or symbol name whose offset is outside its string table, that has no NUL inside
//     the table, or that is not UTF-8 has no name (std::nullopt); so has every section name when
//     the section-name table itself is unreadable;
//   - a SHT_REL/SHT_RELA section whose contents are outside the buffer, compressed, or not a
//     whole number of entries, or whose sh_info names no section, contributes no relocations;
//   - a symbol whose st_shndx is SHN_XINDEX takes its section from the SHT_SYMTAB_SHNDX table
//     linked to the symbol table; without a readable entry there it has no section;
//   - the contents of any other section or segment are only checked when they are asked for
//     (section_data, segment_data), so one bad section does not hide the rest of the file.
//
// Entry sizes are fixed by the format (symbols 16, REL 8, RELA 12 bytes); sh_entsize is reported
// but never used for reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "elf/elf_format.h"
#include "support/error.h"
#include "support/result.h"

namespace kiv_elf {

// Why the reader could not make sense of a file or of a part of it.
class ReaderError final : public kiv_support::ErrorBase {
 public:
  explicit ReaderError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  // ReaderError("text"), the text in its quoted form.
  std::string debug() const;

 private:
  std::string text_;
};

struct ElfHeader {
  uint16_t type = 0;
  uint16_t machine = 0;
  uint32_t version = 0;
  uint32_t entry = 0;
  uint32_t flags = 0;
};

struct Section {
  uint32_t index = 0;
  std::optional<std::string_view> name;  // nullopt when it cannot be read
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t addr = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t addralign = 0;
  uint32_t entsize = 0;
};

struct Symbol {
  uint32_t index = 0;
  std::optional<std::string_view> name;  // nullopt when it cannot be read
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t type = 0;     // low four bits of st_info
  uint8_t binding = 0;  // high four bits of st_info
  uint8_t other = 0;
  uint16_t shndx = 0;  // raw st_shndx: 0, a section index, or a reserved value such as kShnAbs
  // The section the symbol is defined in: st_shndx when it is an ordinary index (1..0xFEFF), the
  // extended index when st_shndx is SHN_XINDEX, 0 when there is none (undefined, absolute,
  // common, or an extended index the file does not give).
  uint32_t section = 0;
};

struct ProgramHeader {
  uint32_t index = 0;
  uint32_t type = 0;
  uint32_t offset = 0;
  uint32_t vaddr = 0;
  uint32_t paddr = 0;
  uint32_t filesz = 0;
  uint32_t memsz = 0;
  uint32_t flags = 0;
  uint32_t align = 0;
};

struct Relocation {
  uint32_t offset = 0;  // r_offset
  uint32_t symbol = 0;  // r_info >> 8; 0 means no symbol
  uint8_t type = 0;     // r_info & 0xFF
  int64_t addend = 0;   // r_addend sign-extended for RELA, 0 for REL
};

// The entries of one readable SHT_REL or SHT_RELA section, decoded on access.
class RelocationTable {
 public:
  RelocationTable(uint32_t section_index, uint32_t target, bool has_addends, uint32_t file_offset,
                  std::span<const uint8_t> entries)
      : section_index_(section_index),
        target_(target),
        has_addends_(has_addends),
        file_offset_(file_offset),
        entries_(entries) {}

  uint32_t section_index() const { return section_index_; }
  uint32_t target() const { return target_; }  // the section the entries apply to (sh_info)
  bool has_addends() const { return has_addends_; }
  size_t size() const { return entries_.size() / entry_size(); }
  Relocation operator[](size_t i) const;
  uint32_t file_offset() const { return file_offset_; }  // sh_offset
  uint32_t entry_size() const { return has_addends_ ? kRelaSize : kRelSize; }

 private:
  uint32_t section_index_;
  uint32_t target_;
  bool has_addends_;
  uint32_t file_offset_;
  std::span<const uint8_t> entries_;
};

// Which pass over relocation entries that several tables of one section share counts (see
// ElfFile::for_each_relocation).
enum class Repeats : uint8_t { First, Last };

// One entry as the position of a table in ElfFile::relocation_tables(target) and an index in it.
struct RelocationRef {
  uint32_t table = 0;
  uint32_t entry = 0;

  auto operator<=>(const RelocationRef&) const = default;
};

// Contents of a section: a view into the file, or the decompressed bytes of a compressed one.
class SectionData {
 public:
  explicit SectionData(std::span<const uint8_t> view) : data_(view) {}
  explicit SectionData(std::vector<uint8_t> owned) : data_(std::move(owned)) {}
  std::span<const uint8_t> bytes() const;
  size_t size() const { return bytes().size(); }

 private:
  std::variant<std::span<const uint8_t>, std::vector<uint8_t>> data_;
};

class ElfFile {
 public:
  static kiv_support::Result<ElfFile, ReaderError> parse(std::span<const uint8_t> bytes);

  const ElfHeader& header() const { return header_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // Every section header in header order, the null section at index 0 included, so that
  // sections()[i].index == i.
  std::span<const Section> sections() const { return sections_; }
  kiv_support::Result<Section, ReaderError> section(uint32_t index) const;
  // The section's contents: empty for SHT_NOBITS, decompressed for SHF_COMPRESSED (zlib only;
  // the result is exactly the declared size), otherwise a view of sh_size bytes of the file.
  kiv_support::Result<SectionData, ReaderError> section_data(uint32_t index) const;
  // The size section_data() would have, found without decompressing: the stored bytes are
  // checked to be in the file and a compressed section's header is read, nothing is allocated.
  kiv_support::Result<size_t, ReaderError> section_data_size(uint32_t index) const;
  // section_data() written to `out`, which must be exactly section_data_size() bytes long; a
  // compressed section is inflated straight into it. On failure `out` holds unspecified bytes.
  kiv_support::Result<void, ReaderError> copy_section_data(uint32_t index,
                                                           std::span<uint8_t> out) const;

  // The entries of the first SHT_SYMTAB section in table order, the null symbol at index 0
  // included; empty when the file has no symbol table.
  std::span<const Symbol> symbols() const { return symbols_; }
  kiv_support::Result<Symbol, ReaderError> symbol(uint32_t index) const;

  std::span<const ProgramHeader> program_headers() const { return program_headers_; }
  // The segment's filesz bytes at its file offset.
  kiv_support::Result<std::span<const uint8_t>, ReaderError> segment_data(uint32_t index) const;

  // The readable relocation sections whose sh_info names `target`, in header order.
  std::span<const RelocationTable> relocation_tables(uint32_t target) const;
  // Their entries, section after section.
  std::vector<Relocation> relocations(uint32_t target) const;

  // Calls visit(const Relocation&) for every entry of relocation_tables(target), in table
  // order, until it returns false; false then. Tables whose bytes overlap (several sections over
  // one range of the file) share entries: each shared entry is visited once, where the walk
  // table after table meets it first (Repeats::First) or last (Repeats::Last). The work is then
  // bounded by the distinct entries rather than by their repeats. Patching with such entries in
  // Last order leaves the bytes that the full walk leaves; checking them in First order meets
  // the failures in the full walk's order.
  template <class Visit>
  bool for_each_relocation(uint32_t target, Repeats order, Visit&& visit) const {
    const auto tables = relocation_tables(target);
    if (!tables.empty() && shares_entries(target)) {
      for (const RelocationRef ref : shared_entries(tables, order))
        if (!visit(tables[ref.table][ref.entry])) return false;
      return true;
    }
    for (const RelocationTable& table : tables)
      for (size_t i = 0, count = table.size(); i < count; ++i)
        if (!visit(table[i])) return false;
    return true;
  }
  // Whether some relocation tables of `target` overlap in the file.
  bool shares_entries(uint32_t target) const;

 private:
  ElfFile() = default;

  std::span<const uint8_t> bytes_;
  ElfHeader header_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<ProgramHeader> program_headers_;
  // The distinct entries of overlapping tables in the order for_each_relocation() describes.
  static std::vector<RelocationRef> shared_entries(std::span<const RelocationTable> tables,
                                                   Repeats order);

  std::vector<RelocationTable> relocation_tables_;  // sorted by target, then section index
  std::vector<uint32_t> shared_targets_;            // ascending: targets whose tables overlap
};

}  // namespace kiv_elf
