// Which sections a link keeps: a mark phase over the section graph, in which vertices are the
// sections of all objects and edges are relocations. The roots are the sections that define the
// entry symbol and the retained symbols; a relocation through a symbol the object does not
// define itself follows the global definition of that name in whichever object has it.
// Everything left unmarked is discarded, however allocatable it is.
//
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <queue>
#include <string_view>

#include "elf/inspect.h"
#include "elf/link_passes.h"
#include "elf/name_table.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;

namespace {

// Global and weak definitions by name.
using Definitions = NameTable<SectionId>;

// Weak definitions do not yield to strong ones: two definitions of one name are an error
// whatever their binding.
Result<Definitions, ElfError> global_definitions(std::span<const ElfFile> objects) {
  const auto counts = [](const Symbol& symbol) {
    return symbol.name && symbol.binding != kStbLocal && is_definition(symbol) &&
           has_regular_section(symbol);
  };
  std::vector<Definitions::Entry> entries;
  for (size_t object = 0; object < objects.size(); ++object)
    for (const Symbol& symbol : objects[object].symbols())
      if (counts(symbol)) entries.push_back({*symbol.name, SectionId{object, symbol.section}});
  Definitions definitions(entries);
  if (const auto& repeat = definitions.first_repeat())
    return err(ElfError::link(fmt::format("duplicate symbol {}", repeat->name)));
  return definitions;
}

// Where a relocation through each symbol leads, per object and symbol index, worked out in one
// sequential pass over the symbol tables. The walk below jumps between objects; with this it
// reads four bytes per relocation instead of the whole symbol, and looks each name up once.
class Edges {
 public:
  Edges(std::span<const ElfFile> objects, const Definitions& definitions)
      : definitions_(definitions), codes_(objects.size()) {
    for (size_t object = 0; object < objects.size(); ++object) {
      const auto symbols = objects[object].symbols();
      std::vector<uint64_t>& codes = codes_[object];
      codes.resize(symbols.size());
      for (size_t i = 0; i < symbols.size(); ++i) codes[i] = code_of(symbols[i]);
    }
  }

  // What a relocation through this symbol keeps.
  struct Next {
    bool follows = false;     // a section to keep
    bool unreadable = false;  // the symbol's name cannot be read
    SectionId section;
  };
  Next follow(size_t object, uint32_t symbol) const {
    const uint64_t code = codes_[object][symbol];
    if (code >= kDefinition)
      return {true, false, definitions_.value_at(static_cast<uint32_t>(code - kDefinition))};
    if (code >= kSection) return {true, false, SectionId{object, uint32_t(code - kSection)}};
    return {false, code == kUnreadableName, {}};
  }

 private:
  static constexpr uint64_t kNothing = 0;
  static constexpr uint64_t kUnreadableName = 1;
  static constexpr uint64_t kSection = 2;              // + section index (32 bits)
  static constexpr uint64_t kDefinition = 1ull << 33;  // + position in the definitions

  // A symbol with a regular section leads to that section of its own object; any other symbol
  // (undefined, absolute, common) to the global definition of its name, if there is one.
  uint64_t code_of(const Symbol& symbol) const {
    if (has_regular_section(symbol)) return kSection + symbol.section;
    if (!symbol.name) return kUnreadableName;
    const auto position = definitions_.position(*symbol.name);
    return position ? kDefinition + *position : kNothing;
  }

  const Definitions& definitions_;
  std::vector<std::vector<uint64_t>> codes_;
};

}  // namespace

SectionSet::SectionSet(std::span<const ElfFile> objects) : marks_(objects.size()) {
  for (size_t i = 0; i < objects.size(); ++i) marks_[i].assign(objects[i].sections().size(), 0);
}

bool SectionSet::contains(SectionId id) const {
  return id.object < marks_.size() && id.section < marks_[id.object].size() &&
         marks_[id.object][id.section] != 0;
}

bool SectionSet::insert(SectionId id) {
  uint8_t& mark = marks_.at(id.object).at(id.section);
  if (mark != 0) return false;
  mark = 1;
  ++size_;
  return true;
}

std::vector<SectionId> SectionSet::items() const {
  std::vector<SectionId> out;
  out.reserve(size_);
  for (size_t object = 0; object < marks_.size(); ++object)
    for (uint32_t section = 0; section < marks_[object].size(); ++section)
      if (marks_[object][section] != 0) out.push_back({object, section});
  return out;
}

Result<SectionSet, ElfError> reachable_sections(std::span<const ElfFile> objects,
                                                std::span<const std::string> root_symbols) {
  KIV_TRY(const Definitions definitions, global_definitions(objects));

  // Pending sections come off in (object, section) order rather than last in, first out: the
  // walk then reads each object's relocations roughly front to back instead of jumping between
  // objects, which on large links is most of its cost. Each section is queued once. The kept
  // set is the same in any order.
  SectionSet kept(objects);
  SectionSet queued(objects);
  std::priority_queue<SectionId, std::vector<SectionId>, std::greater<>> work;
  const auto enqueue = [&](SectionId id) {
    // A section the file lacks is queued as it is, to fail when it is read.
    if (!queued.contains(id)) {
      if (id.section < objects[id.object].sections().size()) queued.insert(id);
      work.push(id);
    }
  };
  for (const std::string& root : root_symbols) {
    const SectionId* found = definitions.find(root);
    if (found == nullptr)
      return err(ElfError::link(fmt::format("missing retained symbol {}", root)));
    enqueue(*found);
  }

  const Edges edges(objects, definitions);
  while (!work.empty()) {
    const SectionId id = work.top();
    work.pop();
    if (kept.contains(id)) continue;
    const ElfFile& file = objects[id.object];
    // A symbol may name a section the file lacks.
    if (id.section >= file.sections().size()) return err(file.section(id.section).error());
    kept.insert(id);
    const size_t symbol_count = file.symbols().size();
    // Entries that overlapping tables repeat are followed once; the first repeat is where the
    // walk would meet a fault.
    std::optional<ElfError> failure;
    file.for_each_relocation(id.section, Repeats::First, [&](const Relocation& relocation) {
      if (relocation.symbol == 0) return true;  // no symbol: nothing to follow
      if (relocation.symbol >= symbol_count) {
        failure = ElfError(file.symbol(relocation.symbol).error());
        return false;
      }
      const Edges::Next next = edges.follow(id.object, relocation.symbol);
      if (next.unreadable) {
        failure = ElfError::object(
            ReaderError(fmt::format("symbol {} has an unreadable name", relocation.symbol)));
        return false;
      }
      if (next.follows) enqueue(next.section);
      return true;
    });
    if (failure) return err(std::move(*failure));
  }
  return kept;
}

}  // namespace kiv_elf
