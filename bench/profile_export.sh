#!/usr/bin/env bash
# profile-export end to end on the generated profile of bench/profile_query.sh (1472 tiles x
# 2000 samples), timed by hyperfine beside its peer profile-render on the same file: both encode
# every sample as JSON and write a few hundred megabytes. Then the peak resident set size of
# profile-export against profile-inspect's (reading the profile and nothing else: the profile
# model), and the time and size of the .gz form. The outputs go to a tmpfs (OUT_DIR, default a
# fresh directory in /dev/shm, removed at the end): on a busy disk, write-back of half a
# gigabyte of dirty pages would be timed instead of the commands.
# The samples table (.csv, .csv.gz, .csv.zst) is timed beside them too, each compressed form
# against its plain one (the target: at most 1.6 times as long), its peak RSS likewise, and DuckDB's
# GROUP BY over ten such tables (ten copies of the export, labelled apart) is timed with the
# samples-table test's DuckDB (tests/duckdb, installed by scripts/setup).
# With SPEEDSCOPE=1 the export is then opened in speedscope in headless Chromium (the browser
# test's --open mode), which prints how long speedscope took to show it.
# BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/large_profile.sh peak_rss
out=${OUT_DIR:-$(mktemp -d /dev/shm/kiv-export-bench.XXXXXX)}
[ -n "${OUT_DIR:-}" ] || trap 'rm -rf "$out"' EXIT

# Page-cached file pages unused for a minute are evicted: read the input just before timing.
cat "$data/large.prof" >/dev/null
hyperfine -N --warmup 1 --runs 5 --export-csv "$data/export.csv" \
  "$cli profile-render $data/large.prof -o $out/large.html" \
  "$cli profile-export $data/large.prof -o $out/large.trace.json" \
  "$cli profile-export $data/large.prof -o $out/large.trace.json.gz" \
  "$cli profile-export $data/large.prof -o $out/large.csv" \
  "$cli profile-export $data/large.prof -o $out/large.csv.gz" \
  "$cli profile-export $data/large.prof -o $out/large.csv.zst"

peak() {
  cat "$data/large.prof" >/dev/null
  "$build/bench/peak_rss" "$cli" "$@" 2>&1 >/dev/null | sed -n 's/^peak_rss_kib=//p'
}
model_kib=$(peak profile-inspect "$data/large.prof")
export_kib=$(peak profile-export "$data/large.prof" -o "$out/large.trace.json")
gz_kib=$(peak profile-export "$data/large.prof" -o "$out/large.trace.json.gz")
csv_kib=$(peak profile-export "$data/large.prof" -o "$out/large.csv")

awk -F, -v model="$model_kib" -v rss="$export_kib" -v gz_rss="$gz_kib" -v csv_rss="$csv_kib" \
  -v csv_size="$(stat -c %s "$out/large.csv")" \
  -v csv_gz="$(stat -c %s "$out/large.csv.gz")" -v csv_zst="$(stat -c %s "$out/large.csv.zst")" \
  -v page="$(stat -c %s "$out/large.html")" -v json="$(stat -c %s "$out/large.trace.json")" \
  -v gz="$(stat -c %s "$out/large.trace.json.gz")" '
  NR == 2 { render = $2; render_cpu = $5 + $6 } NR == 3 { plain = $2; plain_cpu = $5 + $6 }
  NR == 4 { packed = $2 } NR == 5 { csv = $2 } NR == 6 { csv_gz_s = $2 } NR == 7 { csv_zst_s = $2 }
  END {
    printf "profile-render %.3f s (page %.1f MiB); profile-export %.3f s (%.1f MiB); ratio %.2f\n",
           render, page / 1048576, plain, json / 1048576, plain / render
    printf "user+system: profile-render %.3f s; profile-export %.3f s; ratio %.2f\n",
           render_cpu, plain_cpu, plain_cpu / render_cpu
    printf "profile-export .gz %.3f s, %.1f MiB (%.1f%% of the plain document); / plain %.2f (target at most 1.6)\n",
           packed, gz / 1048576, 100 * gz / json, packed / plain
    printf "peak RSS: profile-inspect (model) %.1f MiB; export %.1f MiB (+%.1f); .gz %.1f MiB (+%.1f)\n",
           model / 1024, rss / 1024, (rss - model) / 1024, gz_rss / 1024, (gz_rss - model) / 1024
    printf "samples table: %.3f s (%.1f MiB); / profile-render %.2f (target at most 1.5)\n",
           csv, csv_size / 1048576, csv / render
    printf "samples table .csv.gz %.3f s, %.1f MiB; / plain %.2f (target at most 1.6)\n",
           csv_gz_s, csv_gz / 1048576, csv_gz_s / csv
    printf "samples table .csv.zst %.3f s, %.1f MiB; / plain %.2f\n",
           csv_zst_s, csv_zst / 1048576, csv_zst_s / csv
    printf "samples table peak RSS %.1f MiB, +%.1f MiB over profile-inspect (target at most +16)\n",
           csv_rss / 1024, (csv_rss - model) / 1024
  }' "$data/export.csv"

# DuckDB over ten tables of the large profile.
mkdir -p "$out/tables"
for i in 0 1 2 3 4 5 6 7 8 9; do
  "$cli" profile-export "$data/large.prof" -o "$out/tables/night$i.csv" --label "night$i" >/dev/null
done
node bench/duckdb_group_by.mjs "$out/tables"

if [ "${SPEEDSCOPE:-0}" = 1 ]; then
  node tests/browser/speedscope_test.mjs --open "$out/large.trace.json"
fi
