#!/usr/bin/env bash
# profile-render end to end on the generated profile of bench/profile_query.sh, timed by
# hyperfine, beside its floor: encoding the page's JSON document once and writing it once
# (profile_render_floor, timed inside the process after reading; median of five runs). Also the
# peak resident set size of profile-render against the size of the page it writes.
# BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/large_profile.sh profile_render_floor peak_rss

cat "$data/large.prof" >/dev/null
hyperfine -N --warmup 1 --runs 5 --export-csv "$data/render.csv" \
  "$cli profile-render $data/large.prof -o $data/large.html"

for i in 1 2 3 4 5; do
  cat "$data/large.prof" >/dev/null
  "$build/bench/profile_render_floor" "$data/large.prof" "$data/large.json"
done | tee "$data/render_floor.txt"

cat "$data/large.prof" >/dev/null
rss_kib=$("$build/bench/peak_rss" "$cli" profile-render "$data/large.prof" -o "$data/large.html" \
  2>&1 >/dev/null | sed -n 's/^peak_rss_kib=//p')
page_bytes=$(stat -c %s "$data/large.html")

floor=$(sed 's/.*encode_s=\([0-9.]*\) write_s=\([0-9.]*\).*/\1 \2/' "$data/render_floor.txt" |
  awk '{ print $1 + $2 }' | sort -n | sed -n 3p)
render=$(awk -F, 'NR == 2 { print $2 }' "$data/render.csv")
awk -v r="$render" -v f="$floor" -v rss="$rss_kib" -v page="$page_bytes" 'BEGIN {
  printf "profile-render mean %.3f s; encode+write floor (median) %.3f s; ratio %.2f\n", r, f, r / f
  printf "page %.1f MiB; peak RSS %.1f MiB; RSS / page %.2f\n",
         page / 1048576, rss / 1024, rss * 1024 / page }'
