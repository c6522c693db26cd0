#include "profile/group_summary.h"

#include "profile/query_rules.h"

#include <algorithm>
#include <bit>
#include <span>

namespace kiv_profile::detail {

namespace {

// Sorts runs by start: a least-significant-digit radix sort on the start relative to the
// smallest, 11 bits a pass (two passes for the usual span of a phase), through `scratch`.
void sort_runs(std::span<Run> runs, HugeVector<Run>& scratch) {
  if (runs.size() < 256) {
    std::sort(runs.begin(), runs.end(), [](Run a, Run b) { return a.start < b.start; });
    return;
  }
  uint32_t low = UINT32_MAX, high = 0;
  for (const Run& run : runs) {
    low = std::min(low, run.start);
    high = std::max(high, run.start);
  }
  constexpr int kDigitBits = 11;
  constexpr uint32_t kDigits = 1u << kDigitBits;
  const int passes = (std::bit_width(high - low) + kDigitBits - 1) / kDigitBits;
  if (passes == 0) return;
  scratch.resize(runs.size());
  Run* from = runs.data();
  Run* to = scratch.data();
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * kDigitBits;
    std::array<uint32_t, kDigits + 1> first{};
    for (size_t i = 0; i < runs.size(); ++i)
      ++first[((from[i].start - low) >> shift) % kDigits + 1];
    for (uint32_t d = 0; d < kDigits; ++d) first[d + 1] += first[d];
    for (size_t i = 0; i < runs.size(); ++i)
      to[first[((from[i].start - low) >> shift) % kDigits]++] = from[i];
    std::swap(from, to);
  }
  if (from != runs.data()) std::copy(from, from + runs.size(), runs.data());
}

// Length of the union of the runs, sorting them in place. Runs with equal starts may be merged
// in any order, so sorting by start alone gives the same result as by start and end.
uint64_t union_length_in_place(std::span<Run> runs, HugeVector<Run>& scratch) {
  if (runs.empty()) return 0;
  sort_runs(runs, scratch);
  uint64_t total = 0;
  uint64_t start = runs[0].start;
  uint64_t end = start + runs[0].duration;
  for (const Run& run : runs.subspan(1)) {
    const uint64_t run_end = uint64_t{run.start} + run.duration;
    if (run.start <= end) {
      end = std::max(end, run_end);
    } else {
      total += end - start;
      start = run.start;
      end = run_end;
    }
  }
  return total + (end - start);
}

size_t percentile_index(size_t n, size_t percentage) {
  return (n - 1) * percentage / 100;
}

struct Percentiles {
  uint32_t p50 = 0;
  uint32_t p95 = 0;
  uint32_t maximum = 0;
};

// The group's median, 95th percentile and maximum duration. Durations are usually short next to
// their number: then they are counted, one pass and no moves; otherwise selected, where the 95th
// percentile splits the array, the median lies below it and the maximum above it.
Percentiles percentiles(const Accumulator& group, Scratch& scratch) {
  Percentiles result;
  size_t n = 0;
  for (const auto& [key, runs] : group.phases) {
    n += runs.size();
    for (const Run& run : runs.runs()) result.maximum = std::max(result.maximum, run.duration);
  }
  if (n == 0) return result;
  const size_t r50 = percentile_index(n, 50);
  const size_t r95 = percentile_index(n, 95);
  if (result.maximum < (1u << 16) && result.maximum / 4 <= n) {
    std::vector<uint32_t>& counts = scratch.counts;
    counts.assign(size_t{result.maximum} + 1, 0);
    for (const auto& [key, runs] : group.phases)
      for (const Run& run : runs.runs()) ++counts[run.duration];
    // The value of rank r is the first whose cumulative count exceeds r.
    size_t below = 0;
    uint32_t value = 0;
    for (; below + counts[value] <= r50; ++value) below += counts[value];
    result.p50 = value;
    for (; below + counts[value] <= r95; ++value) below += counts[value];
    result.p95 = value;
    return result;
  }
  HugeVector<uint32_t>& durations = scratch.durations;
  durations.clear();
  for (const auto& [key, runs] : group.phases)
    for (const Run& run : runs.runs()) durations.push_back(run.duration);
  const auto p95 = durations.begin() + static_cast<ptrdiff_t>(r95);
  const auto p50 = durations.begin() + static_cast<ptrdiff_t>(r50);
  std::nth_element(durations.begin(), p95, durations.end());
  result.p95 = *p95;
  std::nth_element(durations.begin(), p50, p95);
  result.p50 = *p50;
  return result;
}

}  // namespace

namespace {

// The distinct tiles of `totals` in ascending order, each with its work.
std::vector<TileWork> work_per_tile(const GroupTotals& totals) {
  std::vector<TileWork> work(totals.tiles.size());
  for (size_t i = 0; i < work.size(); ++i) work[i] = {totals.tiles[i], totals.tile_work[i]};
  std::sort(work.begin(), work.end(),
            [](const TileWork& a, const TileWork& b) { return a.tile < b.tile; });
  size_t kept = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    if (kept != 0 && work[kept - 1].tile == work[i].tile) {
      work[kept - 1].work_cycles += work[i].work_cycles;
    } else {
      work[kept++] = work[i];
    }
  }
  work.resize(kept);
  return work;
}

}  // namespace

GroupSummary summarise(Accumulator& group, uint64_t clock_hz, bool tile_work, Scratch& scratch) {
  GroupSummary summary;
  summary.name = std::move(group.name);
  summary.dimensions = std::move(group.dimensions);
  summary.sample_count = group.totals.sample_count;

  const Percentiles p = percentiles(group, scratch);
  summary.p50_cycles = p.p50;
  summary.p95_cycles = p.p95;
  summary.maximum_cycles = p.maximum;

  if (tile_work) summary.tile_work = work_per_tile(group.totals);
  std::sort(group.totals.tiles.begin(), group.totals.tiles.end());
  summary.tile_count =
      static_cast<size_t>(std::unique(group.totals.tiles.begin(), group.totals.tiles.end()) -
                          group.totals.tiles.begin());
  for (auto& [key, runs] : group.phases) {
    if (runs.empty()) continue;
    ++summary.phase_count;
    summary.phase_cycles += union_length_in_place(runs.runs(), scratch.runs);
  }
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
  summary.work_cycles = group.totals.work_cycles;
  summary.average_active_tiles =
      summary.phase_cycles == 0
          ? 0.0
          : static_cast<double>(summary.work_cycles) / static_cast<double>(summary.phase_cycles);
  summary.mean_cycles = group.totals.sample_count == 0
                            ? 0.0
                            : static_cast<double>(summary.work_cycles) /
                                  static_cast<double>(group.totals.sample_count);
  summary.first_offset = group.totals.first_offset;
  summary.last_offset = group.totals.last_offset;
  return summary;
}

}  // namespace kiv_profile::detail
