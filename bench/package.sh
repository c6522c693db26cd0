#!/usr/bin/env bash
# package-inspect on a 2048-tile package with 512 MiB of decoded blobs (half Zstandard at about
# 3:1), beside its floor run the same way: map the file, decompress the same frames into a
# touched buffer, SHA-256 every decoded byte. Also the peak RSS of package-inspect.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kiv-cli package_generate package_floor
dir=${KIV_BENCH_DIR:-/tmp/kiv-bench}
mkdir -p "$dir"
package="$dir/package.kiv"
[ -f "$package" ] || build/release/bench/package_generate "$package"
cat "$package" >/dev/null  # into the page cache just before timing
ls -l "$package"
hyperfine -N --warmup 1 --runs 10 \
  "build/release/bench/package_floor $package" \
  "build/release/src/cli/kiv-cli package-inspect $package"
/usr/bin/time -f 'package-inspect peak RSS: %M KiB' \
  build/release/src/cli/kiv-cli package-inspect "$package" >/dev/null
