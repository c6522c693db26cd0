#!/usr/bin/env bash
# Start-up cost: `kiv-cli --version` beside a trivial program linked against the same shared
# libraries, timed side by side by hyperfine (release build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kiv-cli startup_floor
echo "shared libraries: kiv-cli $(ldd build/release/src/cli/kiv-cli | wc -l), floor $(ldd build/release/bench/startup_floor | wc -l)"
hyperfine -N --warmup 50 --runs 1000 \
  'build/release/bench/startup_floor' \
  'build/release/src/cli/kiv-cli --version'
