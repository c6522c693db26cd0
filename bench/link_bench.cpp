// The linker in process, on the benchmark's 64 generated objects (200 sections of 256 bytes, 400
// symbols and 2000 relocations each), beside its floor in the same run: parse the same objects
// with the same reader, walk sections, symbols and relocation entries, copy the sections.
//   BM_LinkAllPlaced  every section reachable, one region from the base up: 12800 placements and
//                     128000 relocations (the placement lookups are what the index is for)
//   BM_LinkTileWindow what object-link can place in the tile window: 12 sections per object
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <span>
#include <vector>

#include "elf/elf_reader.h"
#include "elf/link.h"
#include "elf/link_passes.h"
#include "tools/link_objects.h"

namespace {

const std::vector<std::vector<uint8_t>>& objects(uint32_t reachable) {
  static std::vector<std::vector<uint8_t>> all_placed, tile_window;
  auto& set = reachable == 200 ? all_placed : tile_window;
  if (set.empty()) set = kiv_fixtures::link_bench_objects({.reachable = reachable});
  return set;
}

std::vector<std::span<const uint8_t>> views(const std::vector<std::vector<uint8_t>>& files) {
  return {files.begin(), files.end()};
}

void BM_Floor(benchmark::State& state) {
  const auto inputs = views(objects(200));
  for (auto _ : state) {
    std::vector<uint8_t> image;
    uint64_t walked = 0;
    for (const auto bytes : inputs) {
      const auto file = kiv_elf::ElfFile::parse(bytes);
      if (!file.ok()) state.SkipWithError("parse failed");
      for (const kiv_elf::Symbol& symbol : file->symbols()) walked += symbol.value + symbol.shndx;
      for (const kiv_elf::Section& section : file->sections()) {
        for (const kiv_elf::RelocationTable& table : file->relocation_tables(section.index))
          for (size_t i = 0, count = table.size(); i < count; ++i)
            walked += table[i].offset + table[i].symbol;
        if (section.index == 0 || !kiv_elf::is_placeable(section)) continue;
        const auto data = file->section_data(section.index);
        image.insert(image.end(), data->bytes().begin(), data->bytes().end());
      }
    }
    benchmark::DoNotOptimize(walked);
    benchmark::DoNotOptimize(image.data());
  }
}

void run_link(benchmark::State& state, uint32_t reachable,
              std::vector<std::pair<uint32_t, uint32_t>> regions) {
  const auto inputs = views(objects(reachable));
  kiv_elf::LinkOptions options;
  options.image_base = 0x4C000;
  options.regions = std::move(regions);
  options.entry_symbol = "o0s0";
  size_t bytes = 0;
  for (auto _ : state) {
    auto image = kiv_elf::link(inputs, options);
    if (!image.ok()) {
      state.SkipWithError(image.error().message().c_str());
      break;
    }
    bytes = image->bytes.size();
    benchmark::DoNotOptimize(image->bytes.data());
  }
  state.counters["image_bytes"] = static_cast<double>(bytes);
}

void BM_LinkAllPlaced(benchmark::State& state) {
  run_link(state, 200, {});
}
void BM_LinkTileWindow(benchmark::State& state) {
  run_link(state, 12, {{0x4C000, 0x80000}});
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkAllPlaced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkTileWindow)->Unit(benchmark::kMillisecond);

}  // namespace

// glibc returns freed memory at the heap's top to the kernel once more than a threshold is free,
// and serves large blocks from fresh mappings; here every fresh page costs a trap into the
// hypervisor. A link frees several megabytes per iteration, so without this each iteration
// would be timed mostly in page faults. Keeping freed memory, as a long-lived process does,
// measures the work itself, for the floor and the link alike.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
