/*
 * Builds small ELF32 little-endian images from drafts queued on an ElfWriter. The add_ calls only
 * record sections, symbols, relocation entries and segments, and the const finish() lays
 * everything out from copies. finish() encodes each relocation list as REL or RELA bytes and
 * appends .symtab, .strtab, an optional .symtab_shndx and .shstrtab. It then writes contents,
 * segment-only bytes and section headers, and last fills the reserved program headers and the ELF
 * header in place. Section header indices are a section's position in sections_ plus one, and
 * symbol indices follow the final locals-first order.
 */
#include "tools/elf_writer.h"

#include <zlib.h>

#include <cassert>
#include <stdexcept>

namespace kiv_fixtures {

using namespace kiv_elf;

namespace {

void append_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Appends the four bytes from lowest to highest, so 0x12345678 becomes 78 56 34 12.
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Zero-fills up to the next multiple of alignment: a 13-byte buffer with alignment 4 gets three
// zeros and ends at 16, and an already aligned buffer is left as is.
void pad_to(std::vector<uint8_t>& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

// Elf32_Chdr followed by the zlib stream of `data`.
std::vector<uint8_t> compress_section(const std::vector<uint8_t>& data, uint32_t ch_type,
                                      uint32_t addralign) {
  // compressBound gives zlib's worst-case output size for this input, so one compress2 call has
  // room; stream_size goes in as that capacity and comes back as the bytes actually written, which
  // the resize then trims to.
  uLongf stream_size = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> stream(stream_size);
  // Level 9 asks zlib for its strongest compression; any status other than Z_OK throws, so
  // finish() fails instead of writing a section with a broken stream.
  if (compress2(stream.data(), &stream_size, data.data(), static_cast<uLong>(data.size()), 9) !=
      Z_OK)
    throw std::runtime_error("zlib compression failed");
  stream.resize(stream_size);
  std::vector<uint8_t> out;
  // The 12-byte header holds ch_type, the uncompressed size (ch_size) and ch_addralign as
  // little-endian words, with the zlib stream right after it.
  append_u32(out, ch_type);
  append_u32(out, static_cast<uint32_t>(data.size()));
  append_u32(out, addralign);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace

// Returns the new size, which is the 1-based header index because finish() writes the null header
// at index 0 ahead of these sections.
uint32_t ElfWriter::add_section(SectionDraft draft) {
  sections_.push_back({std::move(draft), {}, false});
  return static_cast<uint32_t>(sections_.size());
}

uint32_t ElfWriter::add_progbits(std::string name, std::vector<uint8_t> data, uint32_t flags,
                                 uint32_t addralign) {
  return add_section({.name = std::move(name),
                      .type = kShtProgbits,
                      .flags = flags,
                      .addralign = addralign,
                      .data = std::move(data)});
}

uint32_t ElfWriter::add_nobits(std::string name, uint32_t size, uint32_t flags,
                               uint32_t addralign) {
  return add_section({.name = std::move(name),
                      .type = kShtNobits,
                      .flags = flags,
                      .addralign = addralign,
                      .nobits_size = size});
}

// The returned id is the 0-based order of addition, not the table index; symbol_index maps it to
// the locals-first position.
SymbolRef ElfWriter::add_symbol(SymbolDraft draft) {
  symbols_.push_back(std::move(draft));
  return SymbolRef{static_cast<uint32_t>(symbols_.size() - 1)};
}

uint32_t ElfWriter::symbol_index(SymbolRef symbol) const {
  assert(symbol.id < symbols_.size());
  const auto is_local = [this](uint32_t i) { return symbols_[i].binding == kStbLocal; };
  // Index 0 is the null symbol; locals come next in the order added, then all others.
  uint32_t index = 1;
  for (uint32_t i = 0; i < symbols_.size(); ++i) {
    // Counts the entries written before this symbol: for a local, the locals added earlier; for
    // any other, every local plus the non-locals added earlier. With G0, L1, G2, L3 added in that
    // order, L3 gets 1 + 1 = 2 and G2 gets 1 + 3 = 4, matching the table null, L1, L3, G0, G2 that
    // finish() writes.
    if (is_local(symbol.id) ? (is_local(i) && i < symbol.id) : (is_local(i) || i < symbol.id))
      ++index;
  }
  return index;
}

uint32_t ElfWriter::relocation_section(uint32_t target, bool rela) {
  assert(target >= 1 && target <= sections_.size());
  const uint32_t type = rela ? kShtRela : kShtRel;
  // Reuses a section this method made earlier for the same target and kind; sections from
  // add_section never match because their symbol_linked is false. One target can have both a .rel
  // and a .rela section.
  for (uint32_t i = 0; i < sections_.size(); ++i) {
    const PendingSection& s = sections_[i];
    if (s.symbol_linked && s.draft.type == type && s.draft.info == target) return i + 1;
  }
  // The name is the target's name with a prefix, so ".text" gives ".rela.text"; the section starts
  // with no data and its entries wait in relocations until finish() encodes them.
  const std::string& target_name = sections_[target - 1].draft.name;
  sections_.push_back({{.name = (rela ? ".rela" : ".rel") + target_name,
                        .type = type,
                        .addralign = 4,
                        .info = target,
                        .entsize = rela ? kRelaSize : kRelSize},
                       {},
                       true});
  return static_cast<uint32_t>(sections_.size());
}

void ElfWriter::add_rela(uint32_t target, uint32_t offset, SymbolRef symbol, uint8_t type,
                         int32_t addend) {
  // relocation_section may append the section first, and its 1-based result is only used as an
  // index after that call returns.
  sections_[relocation_section(target, true) - 1].relocations.push_back(
      {offset, symbol, type, addend});
}

void ElfWriter::add_rel(uint32_t target, uint32_t offset, SymbolRef symbol, uint8_t type) {
  // The stored addend 0 is never written, since finish() emits addends only for RELA sections.
  sections_[relocation_section(target, false) - 1].relocations.push_back({offset, symbol, type, 0});
}

// The index is kept as a plain uint32_t in the variant, so finish() writes it unchanged instead of
// mapping it; entries go after any data the section already has, with an addend only if its type
// is RELA.
void ElfWriter::add_relocation_raw(uint32_t relocation_section, uint32_t offset,
                                   uint32_t symbol_index, uint8_t type, int32_t addend) {
  assert(relocation_section >= 1 && relocation_section <= sections_.size());
  sections_[relocation_section - 1].relocations.push_back({offset, symbol_index, type, addend});
}

// Unlike sections, segments are numbered from 0, in program header order.
uint32_t ElfWriter::add_segment(SegmentDraft draft) {
  segments_.push_back(std::move(draft));
  return static_cast<uint32_t>(segments_.size() - 1);
}

uint32_t ElfWriter::symtab_index() const {
  // .symtab follows the last added section; add_rela and add_rel can add sections, so a value read
  // before them can go stale.
  return static_cast<uint32_t>(sections_.size()) + 1;
}

uint32_t ElfWriter::shstrtab_index() const {
  // With 3 added sections, .shstrtab is 6 (after .symtab and .strtab), 7 when .symtab_shndx is
  // written too, and 4 without a symbol table.
  return static_cast<uint32_t>(sections_.size()) +
         (symbol_table ? (has_extended_indices() ? 4 : 3) : 1);
}

bool ElfWriter::has_extended_indices() const {
  for (const SymbolDraft& s : symbols_)
    if (s.extended_shndx) return true;
  return false;
}

// Drafts are copied into `all`, so compressing or appending relocation bytes there leaves the
// writer itself unchanged.
std::vector<uint8_t> ElfWriter::finish() const {
  // Final section list: the added ones, then .symtab/.strtab, then .shstrtab.
  std::vector<SectionDraft> all;
  for (const PendingSection& p : sections_) {
    SectionDraft draft = p.draft;
    // sh_link is filled here rather than when the section is made, so it reflects every section
    // added; without a symbol table it is 0.
    if (p.symbol_linked) draft.link = symbol_table ? symtab_index() : 0;
    for (const Entry& e : p.relocations) {
      const uint32_t sym = std::holds_alternative<SymbolRef>(e.symbol)
                               ? symbol_index(std::get<SymbolRef>(e.symbol))
                               : std::get<uint32_t>(e.symbol);
      append_u32(draft.data, e.offset);
      // r_info packs the symbol index above an 8-bit type: symbol 3 with type 9 gives 0x309.
      append_u32(draft.data, (sym << 8) | e.type);
      // The signed addend is stored as its two's-complement bits, so -4 becomes 0xFFFFFFFC.
      if (draft.type == kShtRela) append_u32(draft.data, static_cast<uint32_t>(e.addend));
    }
    all.push_back(std::move(draft));
  }
  if (symbol_table) {
    // Both tables open with a zeroed first entry, so name offset 0 is the empty name used for
    // unnamed symbols.
    std::vector<uint8_t> symtab(kSymbolSize, 0);
    std::vector<uint8_t> strtab{0};
    std::vector<uint8_t> extended(4, 0);  // the null symbol's word
    uint32_t locals = 0;
    // Pass 0 writes the locals and pass 1 everything else, each in the order added, which is the
    // order symbol_index assumes.
    for (int pass = 0; pass < 2; ++pass) {
      for (const SymbolDraft& s : symbols_) {
        if ((s.binding == kStbLocal) != (pass == 0)) continue;
        if (pass == 0) ++locals;
        uint32_t name = 0;
        if (!s.name.empty()) {
          name = static_cast<uint32_t>(strtab.size());
          strtab.insert(strtab.end(), s.name.begin(), s.name.end());
          strtab.push_back(0);
        }
        append_u32(symtab, name);
        append_u32(symtab, s.value);
        append_u32(symtab, s.size);
        symtab.push_back(static_cast<uint8_t>((s.binding << 4) | (s.type & 0xF)));
        symtab.push_back(s.other);
        append_u16(symtab, s.shndx);
        // Every symbol gets a word, 0 if it has none, so this table stays parallel to .symtab; it
        // is written only when some symbol has a value.
        append_u32(extended, s.extended_shndx.value_or(0));
      }
    }
    // .symtab takes header index all.size() + 1, so .strtab right after it gets all.size() + 2.
    const auto strtab_index = static_cast<uint32_t>(all.size()) + 2;
    // sh_info is one past the last local, counting the null symbol: two locals give 3.
    all.push_back({.name = ".symtab",
                   .type = kShtSymtab,
                   .addralign = 4,
                   .link = strtab_index,
                   .info = locals + 1,
                   .entsize = kSymbolSize,
                   .data = std::move(symtab)});
    all.push_back({.name = ".strtab", .type = kShtStrtab, .data = std::move(strtab)});
    // The extended table links back to .symtab, one index before .strtab, and comes after .strtab
    // as shstrtab_index assumes.
    if (has_extended_indices())
      all.push_back({.name = ".symtab_shndx",
                     .type = kShtSymtabShndx,
                     .addralign = 4,
                     .link = strtab_index - 1,
                     .entsize = 4,
                     .data = std::move(extended)});
  }
  // .shstrtab is last and, because the loop runs over `all` after it is pushed, holds its own
  // name; the reference stays valid since `all` is not resized again.
  all.push_back({.name = ".shstrtab", .type = kShtStrtab});
  std::vector<uint8_t>& shstrtab = all.back().data;
  shstrtab.push_back(0);
  // name_offsets runs parallel to `all`; each name gets its own copy, even a duplicate.
  std::vector<uint32_t> name_offsets;
  for (const SectionDraft& s : all) {
    name_offsets.push_back(static_cast<uint32_t>(shstrtab.size()));
    shstrtab.insert(shstrtab.end(), s.name.begin(), s.name.end());
    shstrtab.push_back(0);
  }

  // Layout: header, program headers, section contents, segment-only bytes, section headers.
  std::vector<uint8_t> out(kElfHeaderSize, 0);
  // Program headers sit right after the ELF header as zeros until segment offsets are known; with
  // no segments e_phoff is 0.
  const auto phoff = static_cast<uint32_t>(segments_.empty() ? 0 : out.size());
  out.resize(out.size() + segments_.size() * kProgramHeaderSize, 0);

  std::vector<uint32_t> offsets, sizes;
  // Every section starts on a 4-byte boundary whatever its addralign. A NOBITS section records the
  // current offset and its nobits_size but writes no bytes, so the next section can share that
  // offset.
  for (SectionDraft& s : all) {
    pad_to(out, 4);
    offsets.push_back(static_cast<uint32_t>(out.size()));
    if (s.type == kShtNobits) {
      sizes.push_back(s.nobits_size);
      continue;
    }
    if (s.compression) {
      // Compressing at layout time makes the recorded size and any segment range cover the
      // compressed bytes, header included.
      s.data = compress_section(s.data, *s.compression, s.addralign);
      s.flags |= kShfCompressed;
    }
    sizes.push_back(static_cast<uint32_t>(s.data.size()));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }

  std::vector<std::pair<uint32_t, uint32_t>> segment_ranges;  // file offset, filesz
  for (const SegmentDraft& seg : segments_) {
    // seg.section is a 1-based index into the final list, so it can also name an appended table; a
    // NOBITS section gives file size 0. Other segments store their own bytes after all section
    // contents.
    if (seg.section) {
      const uint32_t i = *seg.section - 1;
      assert(i < all.size());
      segment_ranges.emplace_back(offsets[i], all[i].type == kShtNobits ? 0 : sizes[i]);
    } else {
      pad_to(out, 4);
      segment_ranges.emplace_back(static_cast<uint32_t>(out.size()),
                                  static_cast<uint32_t>(seg.data.size()));
      out.insert(out.end(), seg.data.begin(), seg.data.end());
    }
  }

  pad_to(out, 4);
  const auto shoff = static_cast<uint32_t>(out.size());
  // The count includes the null header, and .shstrtab is the last header: 5 entries in `all` give
  // shnum 6 and shstrndx 5.
  const auto shnum = static_cast<uint32_t>(all.size()) + 1;
  const uint32_t shstrndx = shnum - 1;
  // Section 0 carries the extended count and name index when asked for.
  std::vector<uint8_t> zero(kSectionHeaderSize, 0);
  out.insert(out.end(), zero.begin(), zero.end());
  // Offsets 20 and 24 of the null header are its sh_size and sh_link, which a reader consults when
  // e_shnum is 0 or e_shstrndx is SHN_XINDEX.
  if (header.extended_section_count) elf_patch::put_u32(out, shoff + 20, shnum);
  if (header.extended_name_index) elf_patch::put_u32(out, shoff + 24, shstrndx);
  // Each header is the ten words of an Elf32_Shdr in order, with offset and size taken from the
  // layout pass rather than the draft.
  for (size_t i = 0; i < all.size(); ++i) {
    const SectionDraft& s = all[i];
    append_u32(out, name_offsets[i]);
    append_u32(out, s.type);
    append_u32(out, s.flags);
    append_u32(out, s.addr);
    append_u32(out, offsets[i]);
    append_u32(out, sizes[i]);
    append_u32(out, s.link);
    append_u32(out, s.info);
    append_u32(out, s.addralign);
    append_u32(out, s.entsize);
  }

  for (size_t i = 0; i < segments_.size(); ++i) {
    const SegmentDraft& seg = segments_[i];
    const size_t at = phoff + i * kProgramHeaderSize;
    const auto [offset, filesz] = segment_ranges[i];
    elf_patch::put_u32(out, at, seg.type);
    elf_patch::put_u32(out, at + 4, offset);
    elf_patch::put_u32(out, at + 8, seg.vaddr);
    // With paddr and memsz unset, a segment gets paddr equal to vaddr and memsz equal to its file
    // size.
    elf_patch::put_u32(out, at + 12, seg.paddr.value_or(seg.vaddr));
    elf_patch::put_u32(out, at + 16, filesz);
    elf_patch::put_u32(out, at + 20, seg.memsz.value_or(filesz));
    elf_patch::put_u32(out, at + 24, seg.flags);
    elf_patch::put_u32(out, at + 28, seg.align);
  }

  // ELF header.
  out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F';
  // Class and encoding are copied as given, so a fixture can claim another class or byte order
  // while the bytes keep this 32-bit little-endian layout.
  out[4] = header.elf_class;
  out[5] = header.data_encoding;
  out[6] = 1;  // EV_CURRENT
  elf_patch::put_u16(out, 16, header.type);
  elf_patch::put_u16(out, 18, header.machine);
  elf_patch::put_u32(out, 20, 1);
  elf_patch::put_u32(out, 24, header.entry);
  elf_patch::put_u32(out, elf_patch::kPhoff, phoff);
  elf_patch::put_u32(out, elf_patch::kShoff, shoff);
  elf_patch::put_u32(out, 36, header.flags);
  elf_patch::put_u16(out, 40, kElfHeaderSize);
  elf_patch::put_u16(out, elf_patch::kPhentsize, segments_.empty() ? 0 : kProgramHeaderSize);
  elf_patch::put_u16(out, elf_patch::kPhnum, static_cast<uint16_t>(segments_.size()));
  elf_patch::put_u16(out, elf_patch::kShentsize, kSectionHeaderSize);
  // With the extended flags these fields hold 0 and SHN_XINDEX, and the real values are in the
  // null section header.
  elf_patch::put_u16(out, elf_patch::kShnum,
                     header.extended_section_count ? 0 : static_cast<uint16_t>(shnum));
  elf_patch::put_u16(out, elf_patch::kShstrndx,
                     header.extended_name_index ? kShnXindex : static_cast<uint16_t>(shstrndx));
  return out;
}

namespace elf_patch {

uint16_t get_u16(const std::vector<uint8_t>& bytes, size_t offset) {
  // vector::at throws std::out_of_range past the end, so a field read from a truncated image
  // throws instead of reading outside it.
  return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t offset) {
  return get_u16(bytes, offset) | (static_cast<uint32_t>(get_u16(bytes, offset + 2)) << 16);
}

void put_u16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes.at(offset) = static_cast<uint8_t>(value);
  bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  put_u16(bytes, offset, static_cast<uint16_t>(value));
  put_u16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t section_field(const std::vector<uint8_t>& bytes, uint32_t index, SectionField field) {
  // e_shoff is read from the image on each call, so a patched e_shoff moves the lookup too. With
  // e_shoff 200, index 2 and Size, the word is read at 200 + 2 * 40 + 20 = 300, given the 40-byte
  // headers finish() writes.
  return get_u32(bytes, get_u32(bytes, kShoff) + size_t{index} * kSectionHeaderSize +
                            static_cast<uint32_t>(field));
}

void set_section_field(std::vector<uint8_t>& bytes, uint32_t index, SectionField field,
                       uint32_t value) {
  put_u32(
      bytes,
      get_u32(bytes, kShoff) + size_t{index} * kSectionHeaderSize + static_cast<uint32_t>(field),
      value);
}

}  // namespace elf_patch

}  // namespace kiv_fixtures
