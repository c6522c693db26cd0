#!/usr/bin/env bash
# profile-inspect, profile-query and profile-export on a profile large enough that every
# threaded path runs: the reader walks and pools on two threads, and the query engine splits its
# walks over two (at least 65536 selected samples). The ThreadSanitizer build runs it: a report
# ends the command with a non-zero status (TSAN_OPTIONS), which fails this script.
# usage: large_profile_commands.sh KIV_CLI PROFILE_GENERATE
set -euo pipefail
cli=$1
generate=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KIV_LOG=off

"$generate" "$dir/large.prof" --tiles 48 --samples 1500 >/dev/null
"$cli" profile-inspect "$dir/large.prof" >"$dir/out"
grep -q ' tiles=48 samples=72000$' "$dir/out"
"$cli" profile-query "$dir/large.prof" --limit 0 --samples 10 >"$dir/out"
grep -q '^tiles=48 matched=72000/72000 ' "$dir/out"
"$cli" profile-query "$dir/large.prof" --group-by tile --json >"$dir/out"
"$cli" profile-query "$dir/large.prof" --at-offset 100000 --group-by operation >"$dir/out"
"$cli" profile-export "$dir/large.prof" -o "$dir/trace.json" >"$dir/out"
grep -q ' samples=72000 ' "$dir/out"
"$cli" profile-export "$dir/large.prof" -o "$dir/trace.json.gz" >"$dir/out"
rm "$dir/out"
[ "$(ls -A "$dir")" = "$(printf 'large.prof\ntrace.json\ntrace.json.gz')" ]
