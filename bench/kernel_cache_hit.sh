#!/usr/bin/env bash
# A kernel-compile cache hit as a whole command (key: source and tool identities hashed, entry
# checked, object inspected and digested) beside `kiv-cli object-inspect` on the cached object,
# timed by hyperfine in one run. The SDK is the stand-in of tools/stand_in_sdk.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
bin=${KIV_BUILD_DIR:-build/release} # another build directory of the release preset may be named
cmake --preset release -B "$bin" >/dev/null
cmake --build "$bin" -j2 --target kiv-cli kiv-fixture

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sdk/share" "$work/src"
cp -r tools/stand_in_sdk/bin "$work/sdk/"
"$bin/tools/kiv-fixture" object "$work/sdk/share/kernel.o"
printf 'kernel void conv() {}\n' >"$work/src/conv.c"
export KIV_KERNEL_CACHE="$work/cache" KIV_LOG=off

compile="$bin/src/cli/kiv-cli kernel-compile $work/src/conv.c $work/out --sdk $work/sdk"
object=$($compile | sed -n 's/^object=//p') # fills the cache
$compile

hyperfine -N --warmup 20 --runs 300 \
  "$bin/src/cli/kiv-cli object-inspect $object" \
  "$compile"
