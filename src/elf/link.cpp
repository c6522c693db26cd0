// The linker as a list of passes over one LinkContext: parse the objects, mark the reachable
// sections, check the regions, place the sections, copy their bytes into the image, build the
// symbol table, patch the relocations, find the entry and cut the image into segments. Each pass
// reads what the earlier ones left in the context and adds its own part; the first failure ends
// the link and no partial image escapes.
#include "elf/link.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "elf/inspect.h"
#include "elf/relocate.h"
#include "support/log.h"
#include "support/text.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;
namespace log = kiv_support::log;

namespace {

constexpr std::string_view kTarget = "kiv_elf";
constexpr uint32_t kAddressLimit = 0xFFFFFFFF;

using Regions = std::vector<std::pair<uint32_t, uint32_t>>;

struct LinkContext {
  LinkContext(std::span<const std::span<const uint8_t>> inputs, const LinkOptions& options)
      : inputs(inputs), options(options) {}

  std::span<const std::span<const uint8_t>> inputs;
  const LinkOptions& options;

  std::vector<ElfFile> objects;
  std::set<SectionId> kept;
  Regions regions;  // sorted, never empty after check_regions
  std::vector<PlacedSection> placements;
  std::optional<PlacementIndex> placed;  // over `placements`, built once placement is done
  size_t image_size = 0;                 // the placement cursor at the end
  std::vector<uint8_t> bytes;
  SymbolTable symbols;
  uint32_t entry = 0;
  std::vector<LinkedSegment> segments;
};

// [(start, end), ...] in decimal.
std::string regions_debug(const Regions& regions) {
  std::string out = "[";
  for (size_t i = 0; i < regions.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}({}, {})", i == 0 ? "" : ", ", regions[i].first,
                   regions[i].second);
  return out + "]";
}

// {"name": address, ...} in name order, addresses in decimal.
std::string symbols_debug(const SymbolTable& symbols) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, address] : symbols) {
    if (!first) out += ", ";
    first = false;
    kiv_support::append_quoted(out, name);
    fmt::format_to(std::back_inserter(out), ": {}", address);
  }
  return out + "}";
}

// Objects are parsed once and viewed in place for the rest of the link.
Result<void, ElfError> parse_objects(LinkContext& cx) {
  cx.objects.reserve(cx.inputs.size());
  for (const auto input : cx.inputs) {
    KIV_TRY(ElfFile file, ElfFile::parse(input));
    cx.objects.push_back(std::move(file));
  }
  return {};
}

// The entry symbol is the first root, so a kernel whose entry is missing fails here.
Result<void, ElfError> find_reachable(LinkContext& cx) {
  std::vector<std::string> roots{cx.options.entry_symbol};
  roots.insert(roots.end(), cx.options.retained_symbols.begin(), cx.options.retained_symbols.end());
  KIV_TRY(cx.kept, reachable_sections(cx.objects, roots));
  KIV_LOG_EVENT(log::Level::Debug, kTarget, "retained reachable sections",
                log::u("sections", cx.kept.size()));
  return {};
}

// Regions in address order. Overlaps are the caller's business; empty ranges are not.
Result<void, ElfError> check_regions(LinkContext& cx) {
  cx.regions = cx.options.regions;
  if (cx.regions.empty()) cx.regions.emplace_back(cx.options.image_base, kAddressLimit);
  std::sort(cx.regions.begin(), cx.regions.end());
  for (const auto& [start, end] : cx.regions)
    if (start >= end) return err(ElfError::link("invalid executable region"));
  return {};
}

ElfError cannot_fit(const LinkContext& cx, const Section& section, size_t alignment,
                    size_t cursor) {
  uint64_t total = 0;
  for (const auto& [start, end] : cx.regions) total += end - start;
  return ElfError::link(fmt::format(
      "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes "
      "total, {} image bytes already placed)",
      section.name ? *section.name : "?", section.size, alignment, regions_debug(cx.regions), total,
      cursor));
}

// First fit in address order, never returning to an earlier region. Within a region the
// alignment gap before a section becomes zero padding in the image; a jump to a later region
// adds no padding, only the address moves.
Result<void, ElfError> place_sections(LinkContext& cx) {
  size_t cursor = 0;
  size_t region = 0;
  uint32_t address = cx.regions[0].first;
  for (size_t object = 0; object < cx.objects.size(); ++object) {
    for (const Section& section : cx.objects[object].sections()) {
      if (section.index == 0 || section.size == 0 || !is_placeable(section) ||
          !cx.kept.contains({object, section.index}))
        continue;
      // sh_size is 32 bits wide, so a section never exceeds the address space by itself.
      const size_t alignment = std::max<size_t>(section.addralign, 1);
      const size_t size = section.size;
      const uint32_t previous_address = address;
      const size_t previous_region = region;
      while (true) {
        KIV_TRY(address, align_address(std::max(address, cx.regions[region].first), alignment));
        if (uint64_t{address} + size <= cx.regions[region].second) break;
        if (++region == cx.regions.size()) return err(cannot_fit(cx, section, alignment, cursor));
        address = cx.regions[region].first;
      }
      if (region == previous_region &&
          __builtin_add_overflow(cursor, size_t{address - previous_address}, &cursor))
        return err(ElfError::link("image size overflow"));
      cx.placements.push_back({object, section.index, address, cursor, size});
      if (__builtin_add_overflow(cursor, size, &cursor))
        return err(ElfError::link("image size overflow"));
      if (__builtin_add_overflow(address, static_cast<uint32_t>(size), &address))
        return err(ElfError::link("image address overflow"));
    }
  }
  cx.image_size = cursor;
  cx.placed.emplace(cx.placements);
  return {};
}

// Section contents are copied once, straight into the image; NOBITS stays zero.
Result<void, ElfError> copy_sections(LinkContext& cx) {
  cx.bytes.assign(cx.image_size, 0);
  for (const PlacedSection& placed : cx.placements) {
    const ElfFile& file = cx.objects[placed.object_index];
    if (file.sections()[placed.section_index].type == kShtNobits) continue;
    KIV_TRY(const SectionData data, file.section_data(placed.section_index));
    if (data.size() != placed.size) return err(ElfError::link("section data size mismatch"));
    std::copy(data.bytes().begin(), data.bytes().end(),
              cx.bytes.begin() + static_cast<ptrdiff_t>(placed.offset));
  }
  return {};
}

// Every named definition in a placed section and every global absolute symbol, locals included,
// so a name defined twice anywhere in the image is an error; then the caller's externals.
Result<void, ElfError> build_symbol_table(LinkContext& cx) {
  for (size_t object = 0; object < cx.objects.size(); ++object) {
    for (const Symbol& symbol : cx.objects[object].symbols()) {
      const bool absolute = symbol.shndx == kShnAbs;
      if (!absolute && !is_definition(symbol)) continue;
      if (!symbol.name || symbol.name->empty()) continue;
      if (absolute && symbol.binding == kStbLocal) continue;
      uint32_t address = symbol.value;  // st_value is 32 bits wide: an absolute value fits
      if (!absolute) {
        const PlacedSection* placed =
            has_regular_section(symbol) ? cx.placed->lookup(object, symbol.shndx) : nullptr;
        if (placed == nullptr) continue;
        if (__builtin_add_overflow(placed->address, symbol.value, &address))
          return err(ElfError::link("symbol address overflow"));
      }
      if (!cx.symbols.try_emplace(std::string(*symbol.name), address).second)
        return err(ElfError::link(fmt::format("duplicate symbol {}", *symbol.name)));
    }
  }
  for (const auto& [name, address] : cx.options.externals)
    cx.symbols.insert_or_assign(name, address);
  KIV_LOG_EVENT(log::Level::Debug, kTarget, "resolved linked symbols",
                log::shown("symbols", symbols_debug(cx.symbols)));
  return {};
}

// The address a relocation refers to, before its addend. An undefined symbol resolves by name
// through the symbol table; a defined one through its own section's placement, so an external
// of the same name does not redirect an object's references to its own definition.
Result<int64_t, ElfError> relocation_target(const LinkContext& cx, size_t object,
                                            const Relocation& relocation) {
  if (relocation.symbol == 0) return err(ElfError::link("unsupported relocation target Absolute"));
  const ElfFile& file = cx.objects[object];
  KIV_TRY(const Symbol symbol, file.symbol(relocation.symbol));
  if (symbol.shndx == kShnUndef) {
    if (!symbol.name)
      return err(ElfError::object(
          ReaderError(fmt::format("symbol {} has an unreadable name", symbol.index))));
    const auto found = cx.symbols.find(*symbol.name);
    if (found == cx.symbols.end())
      return err(ElfError::link(fmt::format("undefined symbol {}", *symbol.name)));
    return int64_t{found->second};
  }
  if (symbol.shndx == kShnAbs) return int64_t{symbol.value};
  if (!has_regular_section(symbol)) return err(ElfError::link("relocation symbol has no section"));
  KIV_TRY(const PlacedSection placed, cx.placed->find(object, symbol.shndx));
  return int64_t{placed.address} + int64_t{symbol.value};
}

// Relocations of placed sections only; those of discarded sections have nothing to patch. Each
// patch is confined to its own section's bytes: a field past the section's end is "relocation
// outside section" even where another section follows in the image, so that one object cannot
// rewrite another's code through a stray r_offset.
Result<void, ElfError> apply_relocations(LinkContext& cx) {
  const ImageBase base{cx.options.image_base};
  for (const PlacedSection& placed : cx.placements) {
    const std::span<uint8_t> section = std::span(cx.bytes).subspan(placed.offset, placed.size);
    for (const RelocationTable& table :
         cx.objects[placed.object_index].relocation_tables(placed.section_index)) {
      for (size_t i = 0; i < table.size(); ++i) {
        const Relocation relocation = table[i];
        KIV_TRY(const int64_t target, relocation_target(cx, placed.object_index, relocation));
        int64_t value = 0;
        if (__builtin_add_overflow(target, relocation.addend, &value))
          return err(ElfError::link("relocation value overflow"));
        if (value < 0) return err(ElfError::link("negative relocation value"));
        KIV_TRY_VOID(apply_relocation(section, ImageOffset{relocation.offset},
                                      RelocationType{relocation.type}, static_cast<uint64_t>(value),
                                      base));
      }
    }
  }
  return {};
}

Result<void, ElfError> find_entry(LinkContext& cx) {
  const auto found = cx.symbols.find(cx.options.entry_symbol);
  if (found == cx.symbols.end())
    return err(ElfError::link(fmt::format("missing entry symbol {}", cx.options.entry_symbol)));
  cx.entry = found->second;
  return {};
}

// A segment is a run of placements contiguous both in address and in the image, so alignment
// padding and region jumps split segments.
void cut_segments(LinkContext& cx) {
  for (const PlacedSection& placed : cx.placements) {
    if (!cx.segments.empty()) {
      LinkedSegment& last = cx.segments.back();
      if (uint64_t{last.address} + last.size == placed.address &&
          last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    cx.segments.push_back({placed.address, placed.offset, placed.size});
  }
}

}  // namespace

Result<LinkedImage, ElfError> link(std::span<const std::span<const uint8_t>> objects,
                                   const LinkOptions& options) {
  KIV_LOG_EVENT(log::Level::Debug, kTarget, "linking tile image", log::u("objects", objects.size()),
                log::shown("relocation_base", kiv_support::hex(options.image_base)),
                log::shown("regions", regions_debug(options.regions)),
                log::text("entry", options.entry_symbol));
  LinkContext cx{objects, options};
  KIV_TRY_VOID(parse_objects(cx));
  KIV_TRY_VOID(find_reachable(cx));
  KIV_TRY_VOID(check_regions(cx));
  KIV_TRY_VOID(place_sections(cx));
  KIV_TRY_VOID(copy_sections(cx));
  KIV_TRY_VOID(build_symbol_table(cx));
  KIV_TRY_VOID(apply_relocations(cx));
  KIV_TRY_VOID(find_entry(cx));
  cut_segments(cx);

  LinkedImage image;
  image.base = options.image_base;
  image.entry = cx.entry;
  image.bytes = std::move(cx.bytes);
  image.segments = std::move(cx.segments);
  image.symbols = std::move(cx.symbols);
  KIV_LOG_EVENT(log::Level::Debug, kTarget, "tile image linked",
                log::u("bytes", image.bytes.size()), log::u("symbols", image.symbols.size()),
                log::shown("entry", kiv_support::hex(image.entry)));
  return image;
}

}  // namespace kiv_elf
