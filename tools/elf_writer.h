// A writer of small ELF32 little-endian files for tests, the demo and fuzz seeds. It builds what
// an assembler would emit for a kernel object (sections, a symbol table with locals first, REL
// and RELA sections) and, for bootloader-like files, program headers. Every header field can be
// bent so that a fixture shows exactly one fault; the elf_patch helpers change a finished file.
//
//   kiv_fixtures::ElfWriter w;
//   uint32_t text = w.add_progbits(".text", code, kShfAlloc | kShfExecinstr);
//   auto main = w.add_symbol({.name = "main", .type = kSttFunc, .binding = kStbGlobal,
//                             .shndx = static_cast<uint16_t>(text)});
//   w.add_rela(text, 4, main, 9, 0);
//   std::vector<uint8_t> bytes = w.finish();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "elf/elf_format.h"

namespace kiv_fixtures {

struct HeaderDraft {
  uint8_t elf_class = kiv_elf::kElfClass32;
  uint8_t data_encoding = kiv_elf::kElfData2Lsb;
  uint16_t type = kiv_elf::kEtRel;
  uint16_t machine = kiv_elf::kMachineBrennock;
  uint32_t entry = 0;
  uint32_t flags = 0;
  // e_shnum 0 with the count in section 0's sh_size.
  bool extended_section_count = false;
  // e_shstrndx 0xFFFF with the index in section 0's sh_link.
  bool extended_name_index = false;
};

struct SectionDraft {
  std::string name{};
  uint32_t type = kiv_elf::kShtProgbits;
  uint32_t flags = 0;
  uint32_t addr = 0;
  uint32_t addralign = 1;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t entsize = 0;
  std::vector<uint8_t> data{};  // the contents; a NOBITS section writes none
  uint32_t nobits_size = 0;     // sh_size of a NOBITS section
  // Store the contents zlib-compressed behind an Elf32_Chdr of this ch_type and set
  // SHF_COMPRESSED.
  std::optional<uint32_t> compression{};
};

struct SymbolDraft {
  std::string name{};
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t type = kiv_elf::kSttNotype;
  uint8_t binding = kiv_elf::kStbLocal;
  uint8_t other = 0;
  uint16_t shndx = kiv_elf::kShnUndef;
  // This symbol's word in .symtab_shndx (normally its section index, with shndx kShnXindex). A
  // symbol that has one makes finish() write that table, after .strtab; the others get 0 there.
  std::optional<uint32_t> extended_shndx{};
};

// A symbol as added; its table index is only fixed by finish(), which puts locals first.
struct SymbolRef {
  uint32_t id;
};

struct SegmentDraft {
  uint32_t type = kiv_elf::kPtLoad;
  uint32_t flags = kiv_elf::kPfR | kiv_elf::kPfX;
  uint32_t vaddr = 0;
  std::optional<uint32_t> paddr{};  // default: vaddr
  std::optional<uint32_t> memsz{};  // default: filesz
  uint32_t align = 4;
  std::vector<uint8_t> data{};        // file bytes, written after the sections
  std::optional<uint32_t> section{};  // instead of `data`: the stored bytes of this section
};

class ElfWriter {
 public:
  HeaderDraft header;
  // Write .symtab and .strtab (after the added sections, before .shstrtab).
  bool symbol_table = true;

  // Sections get header indices 1, 2, ... in the order they are added.
  uint32_t add_section(SectionDraft draft);
  uint32_t add_progbits(std::string name, std::vector<uint8_t> data, uint32_t flags,
                        uint32_t addralign = 4);
  uint32_t add_nobits(std::string name, uint32_t size,
                      uint32_t flags = kiv_elf::kShfAlloc | kiv_elf::kShfWrite,
                      uint32_t addralign = 4);

  SymbolRef add_symbol(SymbolDraft draft);
  // The symbol's index in the written table: locals in the order added, then the others.
  uint32_t symbol_index(SymbolRef symbol) const;

  // The relocation section for `target` (".rela.NAME" or ".rel.NAME"), created on first use.
  uint32_t relocation_section(uint32_t target, bool rela);
  void add_rela(uint32_t target, uint32_t offset, SymbolRef symbol, uint8_t type, int32_t addend);
  void add_rel(uint32_t target, uint32_t offset, SymbolRef symbol, uint8_t type);
  // An entry with a raw symbol index (0 for none, or one past the table to show a fault).
  void add_relocation_raw(uint32_t relocation_section, uint32_t offset, uint32_t symbol_index,
                          uint8_t type, int32_t addend = 0);

  uint32_t add_segment(SegmentDraft draft);

  // Header indices of the sections finish() appends.
  uint32_t symtab_index() const;
  uint32_t shstrtab_index() const;
  bool has_extended_indices() const;

  std::vector<uint8_t> finish() const;

 private:
  struct Entry {
    uint32_t offset;
    std::variant<SymbolRef, uint32_t> symbol;
    uint8_t type;
    int32_t addend;
  };
  struct PendingSection {
    SectionDraft draft;
    std::vector<Entry> relocations;  // for REL/RELA sections made by relocation_section
    bool symbol_linked = false;      // sh_link is the symbol table
  };

  std::vector<PendingSection> sections_;  // header index - 1
  std::vector<SymbolDraft> symbols_;
  std::vector<SegmentDraft> segments_;
};

// Field changes on a finished file, for fixtures that show one malformation.
namespace elf_patch {

enum class SectionField : uint32_t {
  Name = 0,
  Type = 4,
  Flags = 8,
  Addr = 12,
  Offset = 16,
  Size = 20,
  Link = 24,
  Info = 28,
  Addralign = 32,
  Entsize = 36,
};

// ELF header offsets.
inline constexpr size_t kPhoff = 28;
inline constexpr size_t kShoff = 32;
inline constexpr size_t kPhentsize = 42;
inline constexpr size_t kPhnum = 44;
inline constexpr size_t kShentsize = 46;
inline constexpr size_t kShnum = 48;
inline constexpr size_t kShstrndx = 50;

uint16_t get_u16(const std::vector<uint8_t>& bytes, size_t offset);
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset);
void put_u16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

uint32_t section_field(const std::vector<uint8_t>& bytes, uint32_t index, SectionField field);
void set_section_field(std::vector<uint8_t>& bytes, uint32_t index, SectionField field,
                       uint32_t value);

}  // namespace elf_patch

}  // namespace kiv_fixtures
