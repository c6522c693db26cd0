#!/usr/bin/env bash
# host-run's data path on the simulated device, beside its floor (bench/host_run_floor.cpp):
#   ordinary   one call with a 256 MiB input slice and a 256 MiB output slice on two pages;
#   streaming  the same 256 MiB in and out through two 64 MiB pages in four batches each;
#   slices     400,000 one-byte slices (the storage-reuse check and per-slice work).
# Each is timed by hyperfine beside its floor in one run; then the ratios of the wall-clock
# medians and of the CPU time (user + system; the steadier figure when other work shares the
# machine) and the peak RSS of host-run are printed with the bound the data allows (host pages + input + output
# + 64 MiB). KIV_CLI names another kiv-cli to time (for example an older build). The files live
# in memory (/dev/shm unless KIV_BENCH_DIR says otherwise): on the disk, writing back 256 MiB
# outputs takes seconds and varies far more than the data path measured here. The outputs are
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target kiv-cli host_run_generate host_run_floor peak_rss
cli=${KIV_CLI:-build/release/src/cli/kiv-cli}
bin=build/release/bench
dir=${KIV_BENCH_DIR:-/dev/shm}/kiv-bench-host-run
mkdir -p "$dir"
trap 'rm -f "$dir"/*.out' EXIT
[ -f "$dir/slices.bin" ] || "$bin/host_run_generate" "$dir"
export KIV_LOG=off
mib=$((1 << 20))

# run NAME PACKAGE INPUT PAGE_BYTES PAGES_TOTAL
run() {
  local name=$1 package=$2 input=$3 page=$4 pages=$5
  local size
  size=$(stat -c %s "$input")
  local command="$cli host-run $package $dir/boot.elf $dir/config.bin --device sim: --input big=$input --output big=$dir/$name.out big"
  cat "$input" "$package" >/dev/null  # into the page cache just before timing
  hyperfine -N --warmup 1 --runs "${RUNS:-10}" --export-json "$dir/$name.json" \
    -n "floor" "$bin/host_run_floor $input $dir/$name.floor.out $page" \
    -n "host-run $name" "$command"
  python3 - "$dir/$name.json" <<'PY'
import json, sys
floor, run = json.load(open(sys.argv[1]))["results"]
cpu = lambda r: r["user"] + r["system"]
print(f"ratio host-run/floor, wall (median): {run['median'] / floor['median']:.2f}"
      f" ({run['median']:.3f} s / {floor['median']:.3f} s)")
print(f"ratio host-run/floor, CPU user+system (mean): {cpu(run) / cpu(floor):.2f}"
      f" ({cpu(run):.3f} s / {cpu(floor):.3f} s)")
PY
  # CPU time per run, the floor and host-run alternating: medians are steadier than hyperfine's
  # means when other work on the machine slows page allocation in bursts.
  local pairs=()
  for _ in $(seq "${RUNS:-10}"); do
    pairs+=("$( { /usr/bin/time -f '%U %S' "$bin/host_run_floor" "$input" "$dir/$name.floor.out" "$page"; } 2>&1 | tail -1) $( { /usr/bin/time -f '%U %S' $command >/dev/null; } 2>&1 | tail -1)")
  done
  printf '%s\n' "${pairs[@]}" | python3 -c '
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
floor = statistics.median(r[0] + r[1] for r in rows)
run = statistics.median(r[2] + r[3] for r in rows)
print(f"ratio host-run/floor, CPU user+system (median of {len(rows)} alternating runs): "
      f"{run / floor:.2f} ({run:.3f} s / {floor:.3f} s)")'
  local rss
  rss=$("$bin/peak_rss" $command 2>&1 >/dev/null | sed -n 's/^peak_rss_kib=//p')
  echo "host-run $name peak RSS: $((rss / 1024)) MiB; bound: $(((pages + 2 * size) / mib + 64)) MiB"
}

run ordinary "$dir/ordinary.kiv" "$dir/input.bin" $((256 * mib)) $((512 * mib + 4096))
run streaming "$dir/streaming.kiv" "$dir/input.bin" $((64 * mib)) $((128 * mib + 4096))

[ -n "${SKIP_SLICES:-}" ] && exit 0
cat "$dir/slices.bin" "$dir/slices.kiv" >/dev/null
ls -l "$dir/slices.kiv"
hyperfine -N --warmup 1 --runs "${RUNS:-10}" \
  "$cli host-run $dir/slices.kiv $dir/boot.elf $dir/config.bin --device sim: --input big=$dir/slices.bin --output big=$dir/slices.out big"
