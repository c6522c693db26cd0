// Which sections a link keeps: a mark phase over the section graph, in which vertices are the
// sections of all objects and edges are relocations. The roots are the sections that define the
// entry symbol and the retained symbols; a relocation through a symbol the object does not
// define itself follows the global definition of that name in whichever object has it.
// Everything left unmarked is discarded, however allocatable it is.
#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "elf/inspect.h"
#include "elf/link.h"

namespace kiv_elf {

using kiv_support::err;
using kiv_support::Result;

namespace {

Result<std::string_view, ElfError> readable_name(const Symbol& symbol) {
  if (!symbol.name)
    return err(ElfError::object(
        ReaderError(fmt::format("symbol {} has an unreadable name", symbol.index))));
  return *symbol.name;
}

// Global and weak definitions by name. A weak definition does not yield to a strong one: two
// definitions of one name are an error whatever their binding.
Result<std::unordered_map<std::string_view, SectionId>, ElfError> global_definitions(
    std::span<const ElfFile> objects) {
  std::unordered_map<std::string_view, SectionId> definitions;
  for (size_t object = 0; object < objects.size(); ++object) {
    for (const Symbol& symbol : objects[object].symbols()) {
      if (!symbol.name || symbol.binding == kStbLocal || !is_definition(symbol) ||
          !has_regular_section(symbol))
        continue;
      if (!definitions.try_emplace(*symbol.name, SectionId{object, symbol.shndx}).second)
        return err(ElfError::link(fmt::format("duplicate symbol {}", *symbol.name)));
    }
  }
  return definitions;
}

}  // namespace

Result<std::set<SectionId>, ElfError> reachable_sections(
    std::span<const ElfFile> objects, std::span<const std::string> root_symbols) {
  KIV_TRY(const auto definitions, global_definitions(objects));

  std::vector<SectionId> work;
  for (const std::string& root : root_symbols) {
    const auto found = definitions.find(root);
    if (found == definitions.end())
      return err(ElfError::link(fmt::format("missing retained symbol {}", root)));
    work.push_back(found->second);
  }

  std::set<SectionId> kept;
  while (!work.empty()) {
    const SectionId id = work.back();
    work.pop_back();
    if (!kept.insert(id).second) continue;
    const ElfFile& file = objects[id.object];
    KIV_TRY_VOID(file.section(id.section));
    for (const RelocationTable& table : file.relocation_tables(id.section)) {
      for (size_t i = 0; i < table.size(); ++i) {
        const Relocation relocation = table[i];
        if (relocation.symbol == 0) continue;  // no symbol: nothing to follow
        KIV_TRY(const Symbol symbol, file.symbol(relocation.symbol));
        if (has_regular_section(symbol)) {
          work.push_back({id.object, symbol.shndx});
          continue;
        }
        KIV_TRY(const std::string_view name, readable_name(symbol));
        if (const auto found = definitions.find(name); found != definitions.end())
          work.push_back(found->second);
      }
    }
  }
  return kept;
}

}  // namespace kiv_elf
