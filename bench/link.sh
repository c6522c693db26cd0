#!/usr/bin/env bash
# Linking 64 generated objects (200 sections of 256 bytes, 400 symbols and 2000 relocations each),
# each time beside link_floor: the same files read, parsed with the same ELF reader, every
# section, symbol and relocation entry walked, every allocatable section copied and written out.
#
# 1. `kiv-cli object-link` as a whole command. Its executable region is the tile window (0x4c000
#    to 0x80000), so these objects have 12 reachable sections each: 768 sections are placed, the
#    other 12032 are parsed and discarded.
# 2. link_image, the same link with every section reachable and one region from the base up:
#    12800 placements, 128000 relocations, a 3.2 MB image.
# 3. Both links in process (Google Benchmark) beside the floor's work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
bin=${KIV_BUILD_DIR:-build/release} # another build directory of the release preset may be named
cmake --preset release -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target kiv-cli kiv-fixture link_floor link_image link_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/tools/kiv-fixture" link-objects "$work/window" 12
"$bin/tools/kiv-fixture" link-objects "$work/full" 200
window=$(printf "$work/window/o%d.o " $(seq 0 63))
full=$(printf "$work/full/o%d.o " $(seq 0 63))

cat $window >/dev/null # into the page cache just before timing
hyperfine -N --warmup 5 --runs 60 \
  "$bin/bench/link_floor $work/floor.bin $window" \
  "$bin/src/cli/kiv-cli object-link $window -o $work/image.bin --entry o0s0"
KIV_LOG=off "$bin/src/cli/kiv-cli" object-link $window -o "$work/image.bin" --entry o0s0

cat $full >/dev/null
hyperfine -N --warmup 5 --runs 60 \
  "$bin/bench/link_floor $work/floor.bin $full" \
  "$bin/bench/link_image $work/image.bin $full"

"$bin/bench/link_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
