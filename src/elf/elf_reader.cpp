#include "elf/elf_reader.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "support/little_endian.h"
#include "support/text.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;

namespace {

// zlib cannot expand data by more than 1032:1; a declared size beyond that (plus room for the
// stream's own framing) cannot be real and would only make us allocate for nothing.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 64;

// Fields of an entry (header, table entry) whose whole size the caller has checked, so the
// load cannot fall outside it.
uint16_t u16(std::span<const uint8_t> entry, size_t offset) {
  return *kiv_support::load_le16(entry, offset);
}
uint32_t u32(std::span<const uint8_t> entry, size_t offset) {
  return *kiv_support::load_le32(entry, offset);
}

// The `size` bytes at `offset`, or nullopt when any of them lies outside `bytes`.
std::optional<std::span<const uint8_t>> byte_range(std::span<const uint8_t> bytes, uint64_t offset,
                                                   uint64_t size) {
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(offset, size);
}

// The NUL-terminated UTF-8 text at `offset` of a string table, or nullopt.
std::optional<std::string_view> string_at(std::span<const uint8_t> table, uint32_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const auto* start = table.data() + offset;
  const void* nul = std::memchr(start, 0, table.size() - offset);
  if (nul == nullptr) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(start),
                        static_cast<const uint8_t*>(nul) - start);
  if (!kiv_support::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Contents of a section that has to be read in place: present in the file and not compressed.
std::optional<std::span<const uint8_t>> stored_contents(std::span<const uint8_t> bytes,
                                                        const Section& section) {
  if (section.flags & kShfCompressed) return std::nullopt;
  if (section.type == kShtNobits) return std::span<const uint8_t>();
  return byte_range(bytes, section.offset, section.size);
}

Section decode_section(std::span<const uint8_t, kSectionHeaderSize> p, uint32_t index) {
  Section s;
  s.index = index;
  s.type = u32(p, 4);
  s.flags = u32(p, 8);
  s.addr = u32(p, 12);
  s.offset = u32(p, 16);
  s.size = u32(p, 20);
  s.link = u32(p, 24);
  s.info = u32(p, 28);
  s.addralign = u32(p, 32);
  s.entsize = u32(p, 36);
  return s;
}

ProgramHeader decode_program_header(std::span<const uint8_t, kProgramHeaderSize> p,
                                    uint32_t index) {
  ProgramHeader ph;
  ph.index = index;
  ph.type = u32(p, 0);
  ph.offset = u32(p, 4);
  ph.vaddr = u32(p, 8);
  ph.paddr = u32(p, 12);
  ph.filesz = u32(p, 16);
  ph.memsz = u32(p, 20);
  ph.flags = u32(p, 24);
  ph.align = u32(p, 28);
  return ph;
}

// The stored form of a compressed section: its declared size and the zlib stream.
struct Compressed {
  uint32_t size;
  std::span<const uint8_t> payload;
};

Result<Compressed, ReaderError> compression_header(std::span<const uint8_t> stored) {
  if (stored.size() < kCompressionHeaderSize)
    return err(ReaderError("compressed section is shorter than its header"));
  const uint32_t ch_type = u32(stored, 0);
  const uint32_t ch_size = u32(stored, 4);
  if (ch_type != kElfCompressZlib)
    return err(ReaderError(fmt::format("unsupported section compression type {}", ch_type)));
  const auto payload = stored.subspan(kCompressionHeaderSize);
  if (ch_size > payload.size() * kMaxInflateRatio + kInflateSlack)
    return err(ReaderError("compressed section declares an impossible size"));
  return Compressed{ch_size, payload};
}

// Inflates the stream into `out`, which has the declared size; the stream must fill it exactly.
Result<void, ReaderError> inflate_into(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  uint8_t probe = 0;  // one byte past the declared size; zlib also rejects a null output pointer
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return err(ReaderError("cannot start zlib decompression"));
  zs.next_in = const_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = out.empty() ? &probe : out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  bool overflowed = false;
  if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0) {
    // The declared size is used up: the stream must end here without another byte.
    zs.next_out = &probe;
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    overflowed = zs.avail_out == 0;
  }
  const uLong produced = zs.total_out;
  inflateEnd(&zs);

  if (overflowed) return err(ReaderError("compressed section is longer than declared"));
  if (rc == Z_STREAM_END) {
    if (produced != out.size())
      return err(ReaderError("compressed section is shorter than declared"));
    return {};
  }
  if (rc == Z_OK || rc == Z_BUF_ERROR) return err(ReaderError("compressed section is truncated"));
  return err(ReaderError("compressed section is corrupt"));
}

// For each relocation entry covered by some table of a group (tables of one entry size whose
// file offsets agree modulo it, so that they cut the bytes into the same entries), the table
// that meets it first or last in header order. Entries are numbered by file offset / entry size;
// a sweep over the tables sorted by start keeps the ones covering the current entry in a heap.
void sweep_group(std::span<const RelocationTable> tables, std::span<const uint32_t> group,
                 Repeats order, std::vector<RelocationRef>& out) {
  struct Cover {
    uint64_t first;  // entry numbers [first, end)
    uint64_t end;
    uint32_t table;
  };
  std::vector<Cover> covers;
  covers.reserve(group.size());
  for (const uint32_t t : group) {
    const RelocationTable& table = tables[t];
    const uint64_t first = table.file_offset() / table.entry_size();
    covers.push_back({first, first + table.size(), t});
  }
  std::sort(covers.begin(), covers.end(),
            [](const Cover& a, const Cover& b) { return a.first < b.first; });
  // The heap's top is the covering table that wins: the highest rank.
  const auto rank = [&](uint32_t t) {
    return order == Repeats::Last ? t : static_cast<uint32_t>(tables.size() - 1 - t);
  };
  std::priority_queue<std::pair<uint32_t, uint64_t>> live;  // (rank, end)
  std::vector<uint64_t> first_of(tables.size());
  for (const Cover& c : covers) first_of[c.table] = c.first;
  size_t next = 0;
  uint64_t entry = 0;
  while (next < covers.size() || !live.empty()) {
    if (live.empty()) entry = std::max(entry, covers[next].first);
    for (; next < covers.size() && covers[next].first <= entry; ++next)
      live.push({rank(covers[next].table), covers[next].end});
    while (!live.empty() && live.top().second <= entry) live.pop();
    if (live.empty()) continue;
    const uint32_t t = rank(live.top().first);  // rank is its own inverse
    out.push_back({t, static_cast<uint32_t>(entry - first_of[t])});
    ++entry;
  }
}

}  // namespace

std::string ReaderError::debug() const {
  return "ReaderError(" + kiv_support::quoted(text_) + ")";
}

Relocation RelocationTable::operator[](size_t i) const {
  // Spans of constant length: the compiler sees every field inside and drops the checks.
  const uint8_t* entry = entries_.data() + i * entry_size();
  const std::span<const uint8_t> rel(entry, kRelSize);
  const uint32_t info = u32(rel, 4);
  Relocation r;
  r.offset = u32(rel, 0);
  r.symbol = info >> 8;
  r.type = static_cast<uint8_t>(info & 0xFF);
  if (has_addends_) {
    const std::span<const uint8_t> addend(entry + kRelSize, kRelaSize - kRelSize);
    r.addend = static_cast<int64_t>(static_cast<int32_t>(u32(addend, 0)));
  }
  return r;
}

std::span<const uint8_t> SectionData::bytes() const {
  if (const auto* view = std::get_if<std::span<const uint8_t>>(&data_)) return *view;
  return std::get<std::vector<uint8_t>>(data_);
}

Result<ElfFile, ReaderError> ElfFile::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kElfHeaderSize) return err(ReaderError("file is shorter than an ELF header"));
  if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
    return err(ReaderError("not an ELF file"));
  if (bytes[4] != kElfClass32) return err(ReaderError("not a 32-bit ELF file"));
  if (bytes[5] != kElfData2Lsb) return err(ReaderError("not a little-endian ELF file"));

  ElfFile file;
  file.bytes_ = bytes;
  const std::span<const uint8_t> h = bytes.first(kElfHeaderSize);
  file.header_.type = u16(h, 16);
  file.header_.machine = u16(h, 18);
  file.header_.version = u32(h, 20);
  file.header_.entry = u32(h, 24);
  file.header_.flags = u32(h, 36);
  const uint32_t phoff = u32(h, 28);
  const uint32_t shoff = u32(h, 32);
  const uint16_t phentsize = u16(h, 42);
  const uint16_t shentsize = u16(h, 46);
  uint32_t phnum = u16(h, 44);
  uint32_t shnum = u16(h, 48);
  uint32_t shstrndx = u16(h, 50);

  // Section header table. Section 0 carries the counts that do not fit the header's 16 bits.
  if (shoff != 0) {
    if (shentsize != kSectionHeaderSize)
      return err(ReaderError(fmt::format("section header entry size {} is not 40", shentsize)));
    const auto first = byte_range(bytes, shoff, kSectionHeaderSize);
    if (!first) return err(ReaderError("section header table is out of bounds"));
    const Section zero = decode_section(first->first<kSectionHeaderSize>(), 0);
    if (shnum == 0) shnum = zero.size;
    if (shstrndx == kShnXindex) shstrndx = zero.link;
    if (phnum == kPnXnum) phnum = zero.info;
  } else {
    shnum = 0;
  }
  if (shnum > 0) {
    const auto table = byte_range(bytes, shoff, uint64_t{shnum} * kSectionHeaderSize);
    if (!table) return err(ReaderError("section header table is out of bounds"));
    file.sections_.reserve(shnum);
    for (uint32_t i = 0; i < shnum; ++i)
      file.sections_.push_back(decode_section(
          table->subspan(uint64_t{i} * kSectionHeaderSize).first<kSectionHeaderSize>(), i));
  }

  // Section names.
  if (shnum > 0 && shstrndx != kShnUndef) {
    if (shstrndx >= shnum) return err(ReaderError("section name table index is out of range"));
    const auto names = stored_contents(bytes, file.sections_[shstrndx]);
    for (uint32_t i = 0; i < shnum; ++i) {
      const auto name_offset = u32(bytes, shoff + uint64_t{i} * kSectionHeaderSize);
      if (names) file.sections_[i].name = string_at(*names, name_offset);
    }
  }

  // Program header table.
  if (phoff != 0 && phnum > 0) {
    if (phentsize != kProgramHeaderSize)
      return err(ReaderError(fmt::format("program header entry size {} is not 32", phentsize)));
    const auto table = byte_range(bytes, phoff, uint64_t{phnum} * kProgramHeaderSize);
    if (!table) return err(ReaderError("program header table is out of bounds"));
    file.program_headers_.reserve(phnum);
    for (uint32_t i = 0; i < phnum; ++i)
      file.program_headers_.push_back(decode_program_header(
          table->subspan(uint64_t{i} * kProgramHeaderSize).first<kProgramHeaderSize>(), i));
  }

  // Symbol table: the first SHT_SYMTAB section and the string table it links to.
  const auto symtab = std::find_if(file.sections_.begin(), file.sections_.end(),
                                   [](auto& s) { return s.index != 0 && s.type == kShtSymtab; });
  if (symtab != file.sections_.end()) {
    if (symtab->flags & kShfCompressed) return err(ReaderError("symbol table is compressed"));
    const auto entries = byte_range(bytes, symtab->offset, symtab->size);
    if (!entries) return err(ReaderError("symbol table is out of bounds"));
    if (entries->size() % kSymbolSize != 0)
      return err(ReaderError("symbol table size is not a multiple of 16"));
    if (symtab->link == 0 || symtab->link >= shnum)
      return err(ReaderError("symbol string table index is out of range"));
    const Section& strtab = file.sections_[symtab->link];
    if (strtab.flags & kShfCompressed) return err(ReaderError("symbol string table is compressed"));
    const auto strings = stored_contents(bytes, strtab);
    if (!strings) return err(ReaderError("symbol string table is out of bounds"));

    // Extended section indices: one word per symbol in the table that links to this one.
    std::span<const uint8_t> extended;
    for (const Section& s : file.sections_) {
      if (s.type != kShtSymtabShndx || s.link != symtab->index) continue;
      if (const auto words = stored_contents(bytes, s)) extended = *words;
      break;
    }

    const size_t count = entries->size() / kSymbolSize;
    file.symbols_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const std::span<const uint8_t> p = entries->subspan(i * kSymbolSize, kSymbolSize);
      Symbol sym;
      sym.index = static_cast<uint32_t>(i);
      sym.name = string_at(*strings, u32(p, 0));
      sym.value = u32(p, 4);
      sym.size = u32(p, 8);
      sym.type = p[12] & 0xF;
      sym.binding = p[12] >> 4;
      sym.other = p[13];
      sym.shndx = u16(p, 14);
      if (sym.shndx != kShnUndef && sym.shndx < kShnLoReserve)
        sym.section = sym.shndx;
      else if (sym.shndx == kShnXindex && (i + 1) * 4 <= extended.size())
        sym.section = u32(extended, i * 4);
      file.symbols_.push_back(sym);
    }
  }

  // Relocation sections, indexed by the section they apply to. Unreadable ones are left out.
  for (const Section& s : file.sections_) {
    if (s.index == 0 || (s.type != kShtRel && s.type != kShtRela)) continue;
    const bool rela = s.type == kShtRela;
    const auto entries = stored_contents(bytes, s);
    if (!entries || s.info >= shnum) continue;
    if (entries->size() % (rela ? kRelaSize : kRelSize) != 0) continue;
    file.relocation_tables_.emplace_back(s.index, s.info, rela, s.offset, *entries);
  }
  std::stable_sort(file.relocation_tables_.begin(), file.relocation_tables_.end(),
                   [](const auto& a, const auto& b) { return a.target() < b.target(); });
  // Targets whose tables overlap in the file: their walks go through shared_entries().
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto group = file.relocation_tables_.begin(); group != file.relocation_tables_.end();) {
    const auto end = std::find_if(group, file.relocation_tables_.end(),
                                  [&](const auto& t) { return t.target() != group->target(); });
    ranges.clear();
    for (auto t = group; t != end; ++t)
      if (t->size() != 0)
        ranges.emplace_back(t->file_offset(),
                            uint64_t{t->file_offset()} + t->size() * t->entry_size());
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].first < ranges[i - 1].second) {
        file.shared_targets_.push_back(group->target());
        break;
      }
      ranges[i].second = std::max(ranges[i].second, ranges[i - 1].second);
    }
    group = end;
  }

  return file;
}

Result<Section, ReaderError> ElfFile::section(uint32_t index) const {
  if (index >= sections_.size())
    return err(ReaderError(fmt::format("section index {} is out of range", index)));
  return sections_[index];
}

Result<SectionData, ReaderError> ElfFile::section_data(uint32_t index) const {
  KIV_TRY(const Section s, section(index));
  if (s.type == kShtNobits) return SectionData(std::span<const uint8_t>());
  const auto stored = byte_range(bytes_, s.offset, s.size);
  if (!stored)
    return err(ReaderError(fmt::format("contents of section {} are out of bounds", index)));
  if (!(s.flags & kShfCompressed)) return SectionData(*stored);
  KIV_TRY(const Compressed compressed, compression_header(*stored));
  std::vector<uint8_t> out(compressed.size);
  KIV_TRY_VOID(inflate_into(compressed.payload, out));
  return SectionData(std::move(out));
}

Result<size_t, ReaderError> ElfFile::section_data_size(uint32_t index) const {
  KIV_TRY(const Section s, section(index));
  if (s.type == kShtNobits) return size_t{0};
  const auto stored = byte_range(bytes_, s.offset, s.size);
  if (!stored)
    return err(ReaderError(fmt::format("contents of section {} are out of bounds", index)));
  if (!(s.flags & kShfCompressed)) return stored->size();
  KIV_TRY(const Compressed compressed, compression_header(*stored));
  return size_t{compressed.size};
}

Result<void, ReaderError> ElfFile::copy_section_data(uint32_t index, std::span<uint8_t> out) const {
  KIV_TRY(const size_t size, section_data_size(index));
  if (size != out.size())
    return err(ReaderError(
        fmt::format("contents of section {} are {} bytes, not {}", index, size, out.size())));
  const Section& s = sections_[index];
  if (s.type == kShtNobits) return {};
  const auto stored = bytes_.subspan(s.offset, s.size);
  if (!(s.flags & kShfCompressed)) {
    std::copy(stored.begin(), stored.end(), out.begin());
    return {};
  }
  return inflate_into(stored.subspan(kCompressionHeaderSize), out);
}

Result<Symbol, ReaderError> ElfFile::symbol(uint32_t index) const {
  if (index >= symbols_.size())
    return err(ReaderError(fmt::format("symbol index {} is out of range", index)));
  return symbols_[index];
}

Result<std::span<const uint8_t>, ReaderError> ElfFile::segment_data(uint32_t index) const {
  if (index >= program_headers_.size())
    return err(ReaderError(fmt::format("program header index {} is out of range", index)));
  const ProgramHeader& ph = program_headers_[index];
  const auto data = byte_range(bytes_, ph.offset, ph.filesz);
  if (!data)
    return err(ReaderError(fmt::format("contents of segment {} are out of bounds", index)));
  return *data;
}

std::span<const RelocationTable> ElfFile::relocation_tables(uint32_t target) const {
  const auto lower =
      std::partition_point(relocation_tables_.begin(), relocation_tables_.end(),
                           [target](const RelocationTable& t) { return t.target() < target; });
  const auto upper =
      std::partition_point(lower, relocation_tables_.end(),
                           [target](const RelocationTable& t) { return t.target() == target; });
  return {lower, upper};
}

bool ElfFile::shares_entries(uint32_t target) const {
  return std::binary_search(shared_targets_.begin(), shared_targets_.end(), target);
}

std::vector<RelocationRef> ElfFile::shared_entries(std::span<const RelocationTable> tables,
                                                   Repeats order) {
  // Group the tables by (entry size, file offset modulo it): only tables of one group cut the
  // bytes into the same entries.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;  // (group key, table)
  keyed.reserve(tables.size());
  for (uint32_t t = 0; t < tables.size(); ++t) {
    const RelocationTable& table = tables[t];
    if (table.size() == 0) continue;
    keyed.emplace_back(
        uint64_t{table.entry_size()} << 32 | table.file_offset() % table.entry_size(), t);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<RelocationRef> out;
  std::vector<uint32_t> group;
  for (size_t i = 0; i < keyed.size();) {
    group.clear();
    const uint64_t key = keyed[i].first;
    for (; i < keyed.size() && keyed[i].first == key; ++i) group.push_back(keyed[i].second);
    sweep_group(tables, group, order, out);
  }
  // Table order, then entry order within a table: the walk's own order, repeats left out.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Relocation> ElfFile::relocations(uint32_t target) const {
  std::vector<Relocation> out;
  for (const RelocationTable& table : relocation_tables(target))
    for (size_t i = 0; i < table.size(); ++i) out.push_back(table[i]);
  return out;
}

}  // namespace kiv_elf
