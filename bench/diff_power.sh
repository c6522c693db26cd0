#!/usr/bin/env bash
# profile-diff's gate under simulated noise: how often it fires when nothing changed (at most
# 5 % is the promise) and when one step got 5 % or 10 % slower, for 5, 10 and 20 runs a side.
# Seeded; EXPERIMENTS (default 200), GROUP_COUNT (default 20) and NOISE (relative deviation of a run,
# default 0.02) are passed through. BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build/release}"
cmake --build "$build" --target diff_power >/dev/null
"$build/bench/diff_power" --experiments "${EXPERIMENTS:-200}" --groups "${GROUP_COUNT:-20}" \
  --noise "${NOISE:-0.02}"
