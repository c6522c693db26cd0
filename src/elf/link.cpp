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
#include "elf/link_passes.h"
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
  SectionSet kept;
  Regions regions;  // sorted, never empty after check_regions
  std::vector<PlacedSection> placements;
  std::optional<PlacementIndex> placed;  // over `placements`, built once placement is done
  size_t image_size = 0;                 // the placement cursor at the end
  std::vector<uint8_t> bytes;
  SymbolTable symbols;
  // Relocation targets by object and symbol index, -1 where a lookup is needed (see
  // precompute_symbol_targets); an object names the same external from many relocations.
  std::vector<std::vector<int64_t>> symbol_targets;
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

// Section contents are copied once, straight into the image (a compressed section is inflated
// there); NOBITS stays zero. Every size is checked before the image is allocated, and a
// compressed section's declared size before anything is inflated, so a section that claims
// more than the file holds costs nothing.
Result<void, ElfError> copy_sections(LinkContext& cx) {
  for (const PlacedSection& placed : cx.placements) {
    const ElfFile& file = cx.objects[placed.object_index];
    if (file.sections()[placed.section_index].type == kShtNobits) continue;
    KIV_TRY(const size_t size, file.section_data_size(placed.section_index));
    if (size != placed.size) return err(ElfError::link("section data size mismatch"));
  }
  cx.bytes.assign(cx.image_size, 0);
  for (const PlacedSection& placed : cx.placements) {
    const ElfFile& file = cx.objects[placed.object_index];
    if (file.sections()[placed.section_index].type == kShtNobits) continue;
    KIV_TRY_VOID(file.copy_section_data(placed.section_index,
                                        std::span(cx.bytes).subspan(placed.offset, placed.size)));
  }
  return {};
}

// The first eight bytes of a name as a big-endian number, zero-padded: comparing these orders
// names as comparing their bytes does, up to the eighth byte. Names hold no zero bytes.
uint64_t name_prefix(std::string_view name) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i)
    prefix = (prefix << 8) | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  return prefix;
}

// Every named definition in a placed section and every global absolute symbol, locals included,
// so a name defined twice anywhere in the image is an error; then the caller's externals.
//
// The entries are collected in walk order and sorted by name once, rather than inserted into the
// map one by one. A duplicate is reported as the walk would meet it: the name whose second
// definition comes first, unless an address overflow comes before that.
Result<void, ElfError> build_symbol_table(LinkContext& cx) {
  struct Entry {
    uint64_t prefix;
    std::string_view name;
    uint32_t address;
    uint32_t order;  // position in walk order
  };
  std::vector<Entry> entries;
  size_t symbol_count = 0;
  for (const ElfFile& file : cx.objects) symbol_count += file.symbols().size();
  entries.reserve(symbol_count);
  std::optional<ElfError> overflow;  // ends the walk; entries holds what came before it
  for (size_t object = 0; object < cx.objects.size() && !overflow; ++object) {
    for (const Symbol& symbol : cx.objects[object].symbols()) {
      const bool absolute = symbol.shndx == kShnAbs;
      if (!absolute && !is_definition(symbol)) continue;
      if (!symbol.name || symbol.name->empty()) continue;
      if (absolute && symbol.binding == kStbLocal) continue;
      uint32_t address = symbol.value;  // st_value is 32 bits wide: an absolute value fits
      if (!absolute) {
        const PlacedSection* placed =
            has_regular_section(symbol) ? cx.placed->lookup(object, symbol.section) : nullptr;
        if (placed == nullptr) continue;
        if (__builtin_add_overflow(placed->address, symbol.value, &address)) {
          overflow = ElfError::link("symbol address overflow");
          break;
        }
      }
      entries.push_back({name_prefix(*symbol.name), *symbol.name, address,
                         static_cast<uint32_t>(entries.size())});
    }
  }

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.name.size() > 8 || b.name.size() > 8) {
      const int c = a.name.compare(b.name);
      if (c != 0) return c < 0;
    }
    return a.order < b.order;
  });
  const Entry* duplicate = nullptr;  // the second definition the walk meets first
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].prefix == entries[i - 1].prefix && entries[i].name == entries[i - 1].name &&
        (duplicate == nullptr || entries[i].order < duplicate->order))
      duplicate = &entries[i];
  if (duplicate != nullptr)
    return err(ElfError::link(fmt::format("duplicate symbol {}", duplicate->name)));
  if (overflow) return err(std::move(*overflow));

  std::vector<SymbolTable::value_type> sorted;
  sorted.reserve(entries.size());
  for (const Entry& entry : entries) sorted.emplace_back(entry.name, entry.address);
  cx.symbols = SymbolTable::from_sorted(std::move(sorted));
  for (const auto& [name, address] : cx.options.externals)
    cx.symbols.insert_or_assign(name, address);
  KIV_LOG_EVENT(log::Level::Debug, kTarget, "resolved linked symbols",
                log::shown("symbols", symbols_debug(cx.symbols)));
  return {};
}

// The address a relocation refers to, before its addend. An undefined symbol resolves by name
// through the symbol table; a defined one through its own section's placement, so an external
// of the same name does not redirect an object's references to its own definition.
Result<int64_t, ElfError> relocation_target(LinkContext& cx, size_t object,
                                            const Relocation& relocation) {
  if (relocation.symbol == 0) return err(ElfError::link("unsupported relocation target Absolute"));
  const ElfFile& file = cx.objects[object];
  if (relocation.symbol >= file.symbols().size())
    return err(file.symbol(relocation.symbol).error());
  const Symbol& symbol = file.symbols()[relocation.symbol];
  if (symbol.shndx == kShnUndef) {
    int64_t& resolved = cx.symbol_targets[object][symbol.index];
    if (!symbol.name)
      return err(ElfError::object(
          ReaderError(fmt::format("symbol {} has an unreadable name", symbol.index))));
    // A search of the sorted table, once per symbol: the result is kept in symbol_targets.
    const auto found = cx.symbols.find(*symbol.name);
    if (found == cx.symbols.end())
      return err(ElfError::link(fmt::format("undefined symbol {}", *symbol.name)));
    resolved = found->second;
    return resolved;
  }
  if (symbol.shndx == kShnAbs) return int64_t{symbol.value};
  if (!has_regular_section(symbol)) return err(ElfError::link("relocation symbol has no section"));
  KIV_TRY(const PlacedSection placed, cx.placed->find(object, symbol.section));
  return int64_t{placed.address} + int64_t{symbol.value};
}

// The target of every symbol that has one without a lookup: the placed address plus st_value,
// or st_value for an absolute symbol; -1 for the others, which take the long way through
// relocation_target() (undefined names are filled in there once resolved).
void precompute_symbol_targets(LinkContext& cx) {
  cx.symbol_targets.resize(cx.objects.size());
  for (size_t object = 0; object < cx.objects.size(); ++object) {
    const auto symbols = cx.objects[object].symbols();
    std::vector<int64_t>& targets = cx.symbol_targets[object];
    targets.assign(symbols.size(), -1);
    for (size_t i = 1; i < symbols.size(); ++i) {
      const Symbol& symbol = symbols[i];
      if (symbol.shndx == kShnAbs) {
        targets[i] = symbol.value;
      } else if (has_regular_section(symbol)) {
        if (const PlacedSection* placed = cx.placed->lookup(object, symbol.section))
          targets[i] = int64_t{placed->address} + int64_t{symbol.value};
      }
    }
  }
}

// Relocations of placed sections only; those of discarded sections have nothing to patch. Each
// patch is confined to its own section's bytes: a field past the section's end is "relocation
// outside section" even where another section follows in the image, so that one object cannot
// rewrite another's code through a stray r_offset.
//
// A patch sets the bits of its field and whether it fails does not depend on the image, so an
// entry that overlapping relocation tables repeat is applied once: at its last repeat, which
// leaves the bytes the full walk leaves. When that fails the entries are walked again in
// first-repeat order, which meets the failure the full walk meets first.
Result<void, ElfError> apply_relocations(LinkContext& cx) {
  const ImageBase base{cx.options.image_base};
  precompute_symbol_targets(cx);
  for (const PlacedSection& placed : cx.placements) {
    const std::span<uint8_t> section = std::span(cx.bytes).subspan(placed.offset, placed.size);
    const std::vector<int64_t>& targets = cx.symbol_targets[placed.object_index];
    const ElfFile& file = cx.objects[placed.object_index];
    std::optional<ElfError> failure;
    const auto patch = [&](const Relocation& relocation) {
      int64_t target = relocation.symbol != 0 && relocation.symbol < targets.size()
                           ? targets[relocation.symbol]
                           : -1;
      if (target < 0) {
        auto resolved = relocation_target(cx, placed.object_index, relocation);
        if (!resolved.ok()) {
          failure = std::move(resolved.error());
          return false;
        }
        target = *resolved;
      }
      int64_t value = 0;
      if (__builtin_add_overflow(target, relocation.addend, &value)) {
        failure = ElfError::link("relocation value overflow");
        return false;
      }
      if (value < 0) {
        failure = ElfError::link("negative relocation value");
        return false;
      }
      const RelocationType type{relocation.type};
      const RelocationOutcome outcome = encode_relocation(section, ImageOffset{relocation.offset},
                                                          type, static_cast<uint64_t>(value), base);
      if (outcome.status != RelocationOutcome::Status::Done) {
        failure = relocation_error(type, outcome);
        return false;
      }
      return true;
    };
    if (file.for_each_relocation(placed.section_index, Repeats::Last, patch)) continue;
    if (file.shares_entries(placed.section_index)) {
      ElfError last_order = std::move(*failure);
      failure.reset();
      if (file.for_each_relocation(placed.section_index, Repeats::First, patch))
        return err(std::move(last_order));  // cannot happen: the same entries fail in any order
    }
    return err(std::move(*failure));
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
