/*
 * Builds ELF relocatable objects for the linker: a large benchmark set and the seed inputs of the
 * link fuzz target. bench_object writes one object. Each section gets a global, and even sections
 * get a local plus an undefined name for the next object's matching section. Each section also
 * gets ten relocations whose targets next and pick keep inside the section's own cluster.
 * link_fuzz_seeds makes several seeds: a lone main, the sample kernel object, a caller/helper
 * pair, and a small benchmark led by an entry object. Multi-object seeds are concatenated with
 * kLinkFuzzSeparator between them.
 */
#include "tools/link_objects.h"

#include <fmt/format.h>

#include "tools/elf_writer.h"
#include "tools/sample_objects.h"

namespace kiv_fixtures {

using namespace kiv_elf;

namespace {

// Flags of every code section made here: allocatable and executable.
constexpr uint32_t kCode = kShfAlloc | kShfExecinstr;
// Relocation j sits at offset 8 * j, so the ten relocations reach offset 72 of their section.
constexpr uint32_t kRelocationsPerSection = 10;

uint16_t at(uint32_t section) {
  return static_cast<uint16_t>(section);
}

// A section in the same cluster as `section` (the reachable one or the other), spread by `salt`.
uint32_t pick(const LinkBenchShape& shape, uint32_t section, uint32_t salt) {
  // Sections [0, reachable) form one cluster and [reachable, sections) the other. Example:
  // sections 4, reachable 2, section 3, salt 1 gives first 2, count 2, and (21 + 13) % 2 = 0, so
  // section 2.
  const bool reachable = section < shape.reachable;
  const uint32_t first = reachable ? 0 : shape.reachable;
  const uint32_t count = reachable ? shape.reachable : shape.sections - shape.reachable;
  return first + (section * 7 + salt * 13) % count;
}

// The next section of the cluster's chain, so that every section of a cluster is reached.
uint32_t next(const LinkBenchShape& shape, uint32_t section) {
  const bool reachable = section < shape.reachable;
  const uint32_t first = reachable ? 0 : shape.reachable;
  const uint32_t count = reachable ? shape.reachable : shape.sections - shape.reachable;
  // Cycles through the cluster: with sections 4 and reachable 2, 0→1→0 and 2→3→2.
  return first + (section - first + 1) % count;
}

std::vector<uint8_t> bench_object(const LinkBenchShape& shape, uint32_t object) {
  // The last object wraps around to object 0, so every object has a next one.
  const uint32_t next_object = (object + 1) % shape.objects;
  ElfWriter w;
  std::vector<uint32_t> sections;
  for (uint32_t k = 0; k < shape.sections; ++k) {
    std::vector<uint8_t> code(shape.section_size);
    // The filler bytes depend on the object, the section and the offset, and wrap modulo 256.
    for (size_t b = 0; b < code.size(); ++b) code[b] = static_cast<uint8_t>(object + k + b);
    // The returned indices serve both as symbol shndx values and as relocation targets, so
    // sections[k] is kept for both uses.
    sections.push_back(w.add_progbits(fmt::format(".text.o{}s{}", object, k), code, kCode, 16));
  }
  std::vector<SymbolRef> globals, locals, externs;
  // globals[k] defines section k, so a section index chosen by next or pick selects its global
  // directly.
  for (uint32_t k = 0; k < shape.sections; ++k)
    globals.push_back(w.add_symbol({.name = fmt::format("o{}s{}", object, k),
                                    .size = shape.section_size,
                                    .type = kSttFunc,
                                    .binding = kStbGlobal,
                                    .shndx = at(sections[k])}));
  // Locals and undefined references live at even section indices: local m in section 2m, and
  // undefined m names the next object's section 2m.
  for (uint32_t m = 0; m < shape.sections / 2; ++m) {
    // The value points at the middle of the section.
    locals.push_back(w.add_symbol({.name = fmt::format("o{}l{}", object, m),
                                   .value = shape.section_size / 2,
                                   .type = kSttObject,
                                   .shndx = at(sections[2 * m])}));
    // No shndx is given, so the symbol is undefined and resolves to the next object's global of
    // section 2m.
    externs.push_back(
        w.add_symbol({.name = fmt::format("o{}s{}", next_object, 2 * m), .binding = kStbGlobal}));
  }
  for (uint32_t k = 0; k < shape.sections; ++k) {
    for (uint32_t j = 0; j < kRelocationsPerSection; ++j) {
      SymbolRef target;
      // j 0 follows the chain so that the whole cluster is reached. j 8 names another global, j
      // 5–7 name externs and the rest name locals. Because `reachable` is even, pick / 2 picks
      // entry m for section 2m in the same cluster, so no relocation crosses into the other
      // cluster.
      if (j == 0)
        target = globals[next(shape, k)];
      else if (j == 8)
        target = globals[pick(shape, k, j)];
      else if (j >= 5 && j <= 7)
        target = externs[pick(shape, k, j) / 2];
      else
        target = locals[pick(shape, k, j) / 2];
      // Types alternate with the parity of j; the addend grows as 4 * j.
      const uint8_t type = j % 2 == 0 ? 4 : 5;
      w.add_rela(sections[k], 8 * j, target, type, static_cast<int32_t>(4 * j));
    }
  }
  return w.finish();
}

uint16_t index_of(uint32_t section) {
  return static_cast<uint16_t>(section);
}

// The separator goes only between objects; an empty list gives an empty result.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& objects) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) out.insert(out.end(), kLinkFuzzSeparator.begin(), kLinkFuzzSeparator.end());
    out.insert(out.end(), objects[i].begin(), objects[i].end());
  }
  return out;
}

// main calls f (undefined here) and uses a table in its own .rodata.
std::vector<uint8_t> caller() {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text", std::vector<uint8_t>(32, 0x13), kCode);
  const uint32_t rodata = w.add_progbits(".rodata", std::vector<uint8_t>(24, 7), kShfAlloc, 8);
  w.add_nobits(".bss", 48);
  w.add_symbol({.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = index_of(text)});
  const auto table = w.add_symbol({.name = "table", .type = kSttObject, .shndx = index_of(rodata)});
  const auto helper = w.add_symbol({.name = "helper", .binding = kStbGlobal});
  const auto f = w.add_symbol({.name = "f", .binding = kStbGlobal});
  // helper is defined by helper_library, table is local to this object, and f stays undefined in
  // both objects. The relocations mix REL and RELA forms.
  w.add_rela(text, 0, helper, 9, 0);
  w.add_rela(text, 4, table, 4, 8);
  w.add_rela(text, 8, f, 2, 0);
  // REL entries take no addend.
  w.add_rel(text, 12, table, 3);
  w.add_rela(text, 16, helper, 7, 4);
  w.add_rela(text, 24, table, 6, 0);
  return w.finish();
}

// Defines helper; its zero-filled buffers fill the first region of the fuzz target's layout so
// that the second one lands in the next region.
std::vector<uint8_t> helper_library() {
  ElfWriter w;
  const uint32_t text = w.add_progbits(".text.helper", std::vector<uint8_t>(0x100, 0x90), kCode);
  // These are the zero-filled buffers sized to fill the first region; they add size but no file
  // bytes.
  const uint32_t fill = w.add_nobits(".bss.fill", 0x33000);
  const uint32_t spill = w.add_nobits(".bss.spill", 0x2000);
  w.add_symbol(
      {.name = "helper", .type = kSttFunc, .binding = kStbGlobal, .shndx = index_of(text)});
  const auto filler = w.add_symbol({.name = "filler", .type = kSttObject, .shndx = index_of(fill)});
  const auto spilled = w.add_symbol(
      {.name = "spilled", .type = kSttObject, .binding = kStbGlobal, .shndx = index_of(spill)});
  // Relocations against both buffers make the code refer to each of them.
  w.add_rela(text, 0, filler, 4, 0);
  w.add_rela(text, 4, spilled, 4, 0);
  return w.finish();
}

}  // namespace

// Object i refers to object (i + 1) % objects. With zero objects the loop never runs, so no modulo
// by zero happens.
std::vector<std::vector<uint8_t>> link_bench_objects(const LinkBenchShape& shape) {
  std::vector<std::vector<uint8_t>> objects;
  for (uint32_t i = 0; i < shape.objects; ++i) objects.push_back(bench_object(shape, i));
  return objects;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> link_fuzz_seeds() {
  ElfWriter lone;
  const uint32_t text = lone.add_progbits(".text", {1, 2, 3, 4}, kCode);
  lone.add_symbol(
      {.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = index_of(text)});

  // Here sections 2 and 3 of each object form the cluster that no root reaches.
  auto small_bench =
      link_bench_objects({.objects = 3, .sections = 4, .section_size = 96, .reachable = 2});
  // The benchmark's entry is o0s0; add a main that refers to it.
  ElfWriter entry;
  const uint32_t start = entry.add_progbits(".text.start", std::vector<uint8_t>(8, 0), kCode);
  entry.add_symbol(
      {.name = "main", .type = kSttFunc, .binding = kStbGlobal, .shndx = index_of(start)});
  // The undefined o0s0 is resolved by object 0 of the benchmark.
  entry.add_rela(start, 0, entry.add_symbol({.name = "o0s0", .binding = kStbGlobal}), 4, 0);
  // Put first, so the joined seed begins with the object that defines main.
  small_bench.insert(small_bench.begin(), entry.finish());

  return {
      {"lone.in", lone.finish()},
      {"sample.in", sample_kernel_object()},
      {"caller_and_helper.in", joined({caller(), helper_library()})},
      {"small_bench.in", joined(small_bench)},
  };
}

}  // namespace kiv_fixtures
