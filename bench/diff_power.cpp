// How often profile-diff's gate fires: under pure run-to-run noise (a false alarm) and when one
// step got 5 % or 10 % slower (its power), for 5, 10 and 20 runs a side, with the default bar.
// Each experiment makes `groups` steps that run back to back, each run's figure of a step being
// its base cycles times (1 + noise), noise normal with the given relative deviation; the whole
// run's span is the steps' sum. The rates come with a 95 % Wilson interval.
//
//   diff_power [--experiments N] [--groups G] [--noise FRACTION] [--seed S]
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "profile/run_comparison.h"

namespace {

using kiv_profile::RunFigures;
using kiv_profile::RunGroup;

struct Settings {
  int experiments = 200;
  int groups = 20;
  double noise = 0.02;
  uint64_t seed = 20261215;
};

// One run: every step's figures are its cycles, on one tile.
RunFigures run(const std::vector<uint64_t>& cycles) {
  RunFigures r;
  r.path = "run";
  r.clock_hz = 1'000'000'000;
  r.tiles = {0};
  for (size_t g = 0; g < cycles.size(); ++g) {
    RunGroup group;
    group.name = fmt::format("op{:03}", g);
    group.figures.phase_cycles = cycles[g];
    group.figures.work_cycles = cycles[g];
    group.figures.critical_tile_cycles = cycles[g];
    group.figures.sample_count = 1;
    group.figures.tile_count = 1;
    group.tile_work = {{0, cycles[g]}};
    r.groups.push_back(std::move(group));
    r.span_cycles += cycles[g];
  }
  r.matched_sample_count = cycles.size();
  return r;
}

std::vector<RunFigures> side(std::mt19937_64& random, const Settings& s, int runs, double slower) {
  std::normal_distribution<double> noise(0.0, s.noise);
  std::vector<RunFigures> out;
  for (int r = 0; r < runs; ++r) {
    std::vector<uint64_t> cycles;
    for (int g = 0; g < s.groups; ++g) {
      const double base = 100'000.0 * (g == 0 ? 1.0 + slower : 1.0);
      cycles.push_back(static_cast<uint64_t>(std::llround(base * (1.0 + noise(random)))));
    }
    out.push_back(run(cycles));
  }
  return out;
}

// The 95 % Wilson score interval of k successes in n.
std::pair<double, double> wilson(int k, int n) {
  const double z = 1.959964, p = static_cast<double>(k) / n, nn = n;
  const double centre = (p + z * z / (2 * nn)) / (1 + z * z / nn);
  const double half = z * std::sqrt(p * (1 - p) / nn + z * z / (4 * nn * nn)) / (1 + z * z / nn);
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--experiments") {
      s.experiments = std::atoi(value);
    } else if (flag == "--groups") {
      s.groups = std::atoi(value);
    } else if (flag == "--noise") {
      s.noise = std::atof(value);
    } else if (flag == "--seed") {
      s.seed = std::strtoull(value, nullptr, 10);
    } else {
      fmt::print(stderr, "unknown option {}\n", flag);
      return 2;
    }
  }
  if (s.experiments < 1 || s.groups < 1 || !(s.noise >= 0)) {
    fmt::print(stderr, "--experiments and --groups must be positive, --noise not negative\n");
    return 2;
  }
  fmt::print("{} experiments, {} groups, noise {:.1f} % per run, default bar, seed {}\n",
             s.experiments, s.groups, s.noise * 100, s.seed);
  fmt::print("{:>11} {:>9} {:>10} {:>18}\n", "runs a side", "slowdown", "gate fired",
             "95 % interval");
  std::mt19937_64 random(s.seed);
  for (const int runs : {5, 10, 20}) {
    for (const double slower : {0.0, 0.05, 0.10}) {
      int fired = 0;
      for (int e = 0; e < s.experiments; ++e) {
        const auto base = side(random, s, runs, 0.0);
        const auto next = side(random, s, runs, slower);
        if (kiv_profile::compare_runs(base, next, {}).regressed) ++fired;
      }
      const auto [low, high] = wilson(fired, s.experiments);
      fmt::print("{:>11} {:>8.0f}% {:>9.1f}% {:>8.1f}% - {:>5.1f}%\n", runs, slower * 100,
                 100.0 * fired / s.experiments, low * 100, high * 100);
    }
  }
  return 0;
}
