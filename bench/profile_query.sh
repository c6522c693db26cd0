#!/usr/bin/env bash
# profile-query end to end on a generated profile of 1472 tiles x 2000 samples (default grouping,
# and --group-by phase --json) and profile-inspect, timed by hyperfine beside their floor:
# profile_scan_floor, a process that maps the same file and scans every sample's fields and texts
# once with the Cap'n Proto reader. Each command's peak resident size is printed beside the
# message's size (the whole file). Then sqlite3 runs the plain GROUP BY over the same rows held in an in-memory database
# (loading is not timed), for scale. BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/large_profile.sh profile_scan_floor peak_rss
ls -l "$data/large.prof"

# Page-cached file pages unused for a minute are evicted: read the input just before timing.
cat "$data/large.prof" >/dev/null
hyperfine -N --warmup 2 --runs 10 --export-csv "$data/query.csv" \
  "$build/bench/profile_scan_floor $data/large.prof" \
  "$cli profile-query $data/large.prof" \
  "$cli profile-query $data/large.prof --group-by phase --json" \
  "$cli profile-inspect $data/large.prof"

echo
echo "peak RSS (KiB); the message is $(($(stat -c %s "$data/large.prof") / 1024)) KiB:"
peak() {
  local rss
  rss=$("$build/bench/peak_rss" "$@" 2>&1 >/dev/null | sed -n 's/^peak_rss_kib=//p')
  echo "  $rss  ${*#"$build/"}"
}
peak "$build/bench/profile_scan_floor" "$data/large.prof"
peak "$cli" profile-query "$data/large.prof"
peak "$cli" profile-query "$data/large.prof" --group-by phase --json
peak "$cli" profile-inspect "$data/large.prof"

echo
echo "sqlite3 GROUP BY over the same rows in memory (three runs):"
sqlite3 :memory: <<SQL | tee "$data/sqlite.txt"
CREATE TABLE samples(tile INTEGER, offset INTEGER, duration INTEGER, phase INTEGER,
                     epoch INTEGER, kind TEXT, operation TEXT, kernel TEXT);
.mode csv
.import $data/large.csv samples
.mode list
.timer on
SELECT CASE kernel WHEN '' THEN '(no kernel)' ELSE kernel END AS name, count(*),
       count(DISTINCT tile), count(DISTINCT phase || '/' || epoch), sum(duration), max(duration)
  FROM samples GROUP BY name ORDER BY sum(duration) DESC;
SELECT CASE kernel WHEN '' THEN '(no kernel)' ELSE kernel END AS name, count(*),
       count(DISTINCT tile), count(DISTINCT phase || '/' || epoch), sum(duration), max(duration)
  FROM samples GROUP BY name ORDER BY sum(duration) DESC;
SELECT CASE kernel WHEN '' THEN '(no kernel)' ELSE kernel END AS name, count(*),
       count(DISTINCT tile), count(DISTINCT phase || '/' || epoch), sum(duration), max(duration)
  FROM samples GROUP BY name ORDER BY sum(duration) DESC;
SQL

echo
awk -F, 'NR == 2 { floor = $2 } NR == 3 { query = $2 } NR == 4 { phase = $2 } NR == 5 { inspect = $2 }
  END { printf "profile-query / floor: %.2f (default), %.2f (--group-by phase --json)\n",
        query / floor, phase / floor;
        printf "profile-inspect / floor: %.2f\n", inspect / floor;
        printf "mean seconds: floor %.3f, default %.3f, phase json %.3f, inspect %.3f\n",
               floor, query, phase, inspect }' \
  "$data/query.csv"
grep '^Run Time' "$data/sqlite.txt" | sort -t' ' -k4 -n | sed -n 2p |
  awk -v csv="$data/query.csv" '{ real = $4 }
    END { while ((getline line < csv) > 0) if (++n == 3) { split(line, f, ","); query = f[2] }
          printf "sqlite3 GROUP BY (median of 3): %.3f s; profile-query default / sqlite3: %.2f\n",
                 real, query / real }'
