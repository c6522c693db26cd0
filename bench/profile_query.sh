#!/usr/bin/env bash
# profile-query end to end on a generated profile of 1472 tiles x 2000 samples (default grouping,
# and --group-by phase --json) and profile-inspect, timed by hyperfine beside their floor, then
# run in turn with it for ROUNDS rounds (default 15):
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

# The same commands in turn, round after round: other work on the machine slows page allocation
# in bursts of seconds, which hyperfine's consecutive runs of one command can catch whole.
echo
echo "wall seconds, the four commands in turn for ${ROUNDS:-15} rounds:"
cat "$data/large.prof" >/dev/null
python3 - "$build/bench/profile_scan_floor" "$cli" "$data/large.prof" "${ROUNDS:-15}" <<'PY'
import statistics, subprocess, sys, time
floor, cli, profile, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
commands = {
    "floor": [floor, profile],
    "profile-query": [cli, "profile-query", profile],
    "profile-query --group-by phase --json": [cli, "profile-query", profile, "--group-by", "phase",
                                              "--json"],
    "profile-inspect": [cli, "profile-inspect", profile],
}
times = {name: [] for name in commands}
for _ in range(rounds):
    for name, argv in commands.items():
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        times[name].append(time.perf_counter() - start)
floor_median = statistics.median(times["floor"])
floor_mean = statistics.mean(times["floor"])
for name, t in times.items():
    median, mean = statistics.median(t), statistics.mean(t)
    print(f"  {name}: median {median:.3f} s ({median / floor_median:.2f}x the floor's),"
          f" mean {mean:.3f} s ({mean / floor_mean:.2f}x)")
PY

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
