# Sourced by the profile benchmarks, with the extra build targets they need as arguments: builds
# the release tree (BUILD_DIR, default build/release) and generates the 1472 tiles x 2000 samples
# profile once. Sets build, data (the profile's folder) and cli, and turns logging off.
build=${BUILD_DIR:-build/release}
scripts/setup
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j2 --target kiv-cli profile_generate "$@"

data="$build/bench/profile-data"
mkdir -p "$data"
if [ ! -f "$data/large.prof" ]; then
  "$build/bench/profile_generate" "$data/large.prof" --csv "$data/large.csv"
fi
cli="$build/src/cli/kiv-cli"
export KIV_LOG=off
