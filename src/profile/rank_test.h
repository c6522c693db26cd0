// Whether two sets of runs differ by more than noise: the two-sided Mann-Whitney U test on one
// figure per run, and Holm's correction of the p values of many such tests at once.
//
// The test makes no assumption about the shape of run-to-run noise, only that runs are
// independent; it compares ranks, so one outlying run moves it by one rank, not by its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv_profile {

// More runs than this on a side, or any tie, and the p value comes from the normal
// approximation instead of the exact distribution.
inline constexpr size_t kExactRunLimit = 50;

struct RankTest {
  // Pairs (a, b) with a above b, ties counted one half: 0 when every a lies below every b,
  // |a|·|b| when every a lies above.
  double u = 0;
  double p = 1;  // two-sided
  bool exact = false;
};

// Tests of n values against m (both at least one); the exact null distribution for n and m is
// worked out once, for every test that can use it.
class MannWhitney {
 public:
  MannWhitney(size_t n, size_t m);
  RankTest test(std::span<const uint64_t> a, std::span<const uint64_t> b) const;

 private:
  size_t n_, m_;
  std::vector<double> counts_;  // the exact distribution, when n and m allow the exact test
};

// One test on its own.
RankTest mann_whitney(std::span<const uint64_t> a, std::span<const uint64_t> b);

// How many orderings of n values of one side and m of the other give each U, for U from 0 to
// n·m (the exact null distribution, unnormalised).
std::vector<double> u_distribution(size_t n, size_t m);

// The smallest two-sided p value the exact test can give with n and m runs.
double smallest_exact_p(size_t n, size_t m);

// The smallest two-sided p value the test can give with n and m runs and no ties: the exact
// one where the exact test is used, the normal approximation's otherwise.
double smallest_p(size_t n, size_t m);

// The fewest runs a side (the same on both) with which `tests` tests Holm-corrected together can
// reach `level`: the smallest p times the number of tests falls below it. 0 when no count up to
// `most` can.
size_t runs_for_significance(size_t tests, double level, size_t most = 10'000);

// Holm's step-down correction: the adjusted p values, in the order given.
std::vector<double> holm(std::span<const double> p);

}  // namespace kiv_profile
