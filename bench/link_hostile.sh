#!/usr/bin/env bash
# Objects built to make the linker and the inspector slow (bench/link_hostile_generate.cpp):
#
# 1. object-link of 65,536 global names chosen to collide in a 64-bit FNV-1a hash, beside the
#    same count of unchosen names: the chosen ones must link within 3x the time of the others.
# 2. object-inspect and object-link of 20,000 relocation sections over the same 200,000 entries,
#    beside one section holding those entries: the work is bounded by the distinct entries, so
#    both finish in well under a second.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
bin=${KIV_BUILD_DIR:-build/release} # another build directory of the release preset may be named
cmake --preset release -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target kiv-cli link_hostile_generate

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/bench/link_hostile_generate" "$work"
cli="$bin/src/cli/kiv-cli"
ls -l "$work"

cat "$work"/*.o >/dev/null # into the page cache just before timing
hyperfine -N --warmup 3 --runs 20 \
  "$cli object-link $work/random.o -o $work/random.bin --entry main" \
  "$cli object-link $work/colliding.o -o $work/colliding.bin --entry main"

hyperfine -N --warmup 3 --runs 20 \
  "$cli object-inspect $work/single.o" \
  "$cli object-inspect $work/overlapping.o" \
  "$cli object-link $work/single.o -o $work/single.bin --entry main" \
  "$cli object-link $work/overlapping.o -o $work/overlapping.bin --entry main"
cmp "$work/single.bin" "$work/overlapping.bin"
# Without log lines: their timestamps differ from run to run.
diff <(KIV_LOG=off "$cli" object-inspect "$work/single.o" | grep -v '\.rel\.text') \
  <(KIV_LOG=off "$cli" object-inspect "$work/overlapping.o" | grep -v '\.rel\.text')
