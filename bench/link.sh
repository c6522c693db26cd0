#!/usr/bin/env bash
# Linking 64 generated objects (200 sections of 256 bytes, 400 symbols and 2000 relocations each).
#
# 1. `kiv-cli object-link` as a whole command beside link_floor (the same files read, parsed with
#    the same ELF reader, every section, symbol and relocation entry walked, every allocatable
#    section copied and written out), timed by hyperfine in one run. object-link's executable
#    region is the tile window (0x4c000 to 0x80000), so the objects are generated with 12
#    reachable sections each: 768 sections are placed, the other 12032 are parsed and discarded.
# 2. The linker in process (Google Benchmark) with every section reachable and one region from
#    the base up: 12800 placements and 128000 relocations, beside the same floor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
bin=${KIV_BUILD_DIR:-build/release} # another build directory of the release preset may be named
cmake --preset release -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target kiv-cli kiv-fixture link_floor link_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/tools/kiv-fixture" link-objects "$work/objects" 12
objects=$(printf "$work/objects/o%d.o " $(seq 0 63))
cat $objects >/dev/null # into the page cache just before timing

hyperfine -N --warmup 5 --runs 60 \
  "$bin/bench/link_floor $work/floor.bin $objects" \
  "$bin/src/cli/kiv-cli object-link $objects -o $work/image.bin --entry o0s0"
KIV_LOG=off "$bin/src/cli/kiv-cli" object-link $objects -o "$work/image.bin" --entry o0s0

"$bin/bench/link_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
