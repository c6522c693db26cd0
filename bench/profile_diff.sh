#!/usr/bin/env bash
# profile-diff of two generated profiles of 1472 tiles x 2000 samples (different seeds) beside
# profile-query of each in turn, the floor it is measured against: the diff reads, queries and
# releases each run, so it should cost about the two queries. Both are run in turn for ROUNDS
# rounds (default 15), medians and means compared; then the diff's peak resident size beside the
# larger message's size. BUILD_DIR selects the build tree (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/large_profile.sh peak_rss
if [ ! -f "$data/large-b.prof" ]; then
  "$build/bench/profile_generate" "$data/large-b.prof" --seed 54321
fi
a="$data/large.prof"
b="$data/large-b.prof"
ls -l "$a" "$b"

cat "$a" "$b" >/dev/null
echo "wall seconds, in turn for ${ROUNDS:-15} rounds:"
python3 - "$cli" "$a" "$b" "${ROUNDS:-15}" <<'PY'
import statistics, subprocess, sys, time
cli, a, b, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
diff, queries = [], []
for _ in range(rounds):
    diff.append(timed([cli, "profile-diff", a, b]))
    queries.append(timed([cli, "profile-query", a]) + timed([cli, "profile-query", b]))
for name, t in (("profile-query A + profile-query B", queries), ("profile-diff A B", diff)):
    print(f"  {name}: median {statistics.median(t):.3f} s, mean {statistics.mean(t):.3f} s")
print(f"profile-diff / two queries: median {statistics.median(diff) / statistics.median(queries):.2f},"
      f" mean {statistics.mean(diff) / statistics.mean(queries):.2f} (target at most 1.10)")
PY

echo
larger=$(($(stat -c %s "$a") > $(stat -c %s "$b") ? $(stat -c %s "$a") : $(stat -c %s "$b")))
rss=$("$build/bench/peak_rss" "$cli" profile-diff "$a" "$b" 2>&1 >/dev/null |
  sed -n 's/^peak_rss_kib=//p')
echo "profile-diff peak RSS: $rss KiB; larger message $((larger / 1024)) KiB + 64 MiB = $((larger / 1024 + 65536)) KiB"
