// The rank test against plain reference computations: U from the ranks of the pooled values,
// the exact p by enumerating every split of small samples or by the textbook recursion on
// probabilities, the normal p from mid-ranks with the tie correction.
#include "profile/rank_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

namespace {

using kiv_profile::holm;
using kiv_profile::mann_whitney;

// U of `a` from ranks: the sum of a's mid-ranks in the pooled sample, less n(n + 1) / 2.
double reference_u(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  double rank_sum = 0;
  for (const uint64_t x : a) {
    const auto first = std::lower_bound(all.begin(), all.end(), x) - all.begin();
    const auto last = std::upper_bound(all.begin(), all.end(), x) - all.begin();
    rank_sum += (static_cast<double>(first + 1) + static_cast<double>(last)) / 2;
  }
  const double n = static_cast<double>(a.size());
  return rank_sum - n * (n + 1) / 2;
}

// P(U = u) for n and m by the recursion on the largest value: it belongs to the first sample
// with probability n / (n + m).
double probability(size_t n, size_t m, long u,
                   std::map<std::tuple<size_t, size_t, long>, double>& memo) {
  if (u < 0) return 0;
  if (n == 0 || m == 0) return u == 0 ? 1 : 0;
  const auto key = std::make_tuple(n, m, u);
  if (const auto found = memo.find(key); found != memo.end()) return found->second;
  const double total = static_cast<double>(n + m);
  const double p =
      static_cast<double>(n) / total * probability(n - 1, m, u - static_cast<long>(m), memo) +
      static_cast<double>(m) / total * probability(n, m - 1, u, memo);
  memo[key] = p;
  return p;
}

double reference_exact_p(size_t n, size_t m, double u) {
  std::map<std::tuple<size_t, size_t, long>, double> memo;
  double lower = 0, upper = 0;
  for (long k = 0; k <= static_cast<long>(n * m); ++k) {
    const double p = probability(n, m, k, memo);
    if (k <= static_cast<long>(u)) lower += p;
    if (k >= static_cast<long>(u)) upper += p;
  }
  return std::min(1.0, 2 * std::min(lower, upper));
}

// Every way of choosing which n of the pooled n + m distinct values form the first sample.
double enumerated_exact_p(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  const double observed = reference_u(a, b);
  size_t splits = 0, low = 0, high = 0;
  std::vector<bool> pick(all.size(), false);
  std::fill(pick.begin(), pick.begin() + static_cast<long>(a.size()), true);
  std::sort(pick.begin(), pick.end());
  do {
    std::vector<uint64_t> x, y;
    for (size_t i = 0; i < all.size(); ++i) (pick[i] ? x : y).push_back(all[i]);
    const double u = reference_u(x, y);
    ++splits;
    if (u <= observed) ++low;
    if (u >= observed) ++high;
  } while (std::next_permutation(pick.begin(), pick.end()));
  return std::min(1.0,
                  2.0 * static_cast<double>(std::min(low, high)) / static_cast<double>(splits));
}

double reference_normal_p(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::map<uint64_t, double> counts;
  for (const uint64_t x : a) ++counts[x];
  for (const uint64_t x : b) ++counts[x];
  const double n = static_cast<double>(a.size()), m = static_cast<double>(b.size());
  const double total = n + m;
  double ties = 0;
  for (const auto& [value, t] : counts) ties += t * t * t - t;
  const double sigma = std::sqrt(n * m / 12 * ((total + 1) - ties / (total * (total - 1))));
  if (sigma == 0) return 1;
  const double z = std::max(0.0, std::abs(reference_u(a, b) - n * m / 2) - 0.5) / sigma;
  return std::min(1.0, 2 * (1 - 0.5 * std::erfc(-z / std::sqrt(2.0))));
}

std::vector<uint64_t> range(uint64_t first, size_t count, uint64_t step = 1) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

// Blocks {4k, 4k + 1, 4k + 2, 4k + 3} for k below 25: the middle two values, or the outer two.
std::vector<uint64_t> nested(bool middle) {
  std::vector<uint64_t> out;
  for (uint64_t k = 0; k < 25; ++k) {
    out.push_back(4 * k + (middle ? 1 : 0));
    out.push_back(4 * k + (middle ? 2 : 3));
  }
  return out;
}

TEST(RankTest, MatchesReferenceComputations) {
  // `known_p`: the exact p worked out by hand where the recursion would be too slow (fifty
  // against fifty): all apart, 2 / C(100, 50); nested in blocks of four (a takes the middle two
  // values of each block, b the outer two), U = n·m / 2 and p = 1.
  struct Case {
    const char* what;
    std::vector<uint64_t> a, b;
    bool exact;
    double known_p = -1;
  };
  const Case cases[] = {
      {"one run each", {10}, {20}, true},
      {"one run each, equal", {10}, {10}, false},
      {"two against two, apart", {1, 2}, {3, 4}, true},
      {"two against two, interleaved", {1, 3}, {2, 4}, true},
      {"three against three, apart", {7, 8, 9}, {1, 2, 3}, true},
      {"four against four, apart", {1, 2, 3, 4}, {5, 6, 7, 8}, true},
      {"four against three, mixed", {1, 5, 6, 9}, {2, 3, 8}, true},
      {"ties across the sides", {1, 2, 2, 4}, {2, 3, 3, 5}, false},
      {"ties within a side", {5, 5, 6}, {7, 8, 9}, false},
      {"every run equal", {4, 4, 4}, {4, 4, 4}, false},
      {"fifty against fifty, apart", range(1, 50), range(1000, 50), true,
       2 / 1.0089134454556419e29},
      {"fifty against fifty, nested", nested(true), nested(false), true, 1.0},
      {"fifty against four", range(100, 50), {1, 2, 3, 500}, true},
      {"fifty-one against fifty-one, apart", range(1, 51), range(1000, 51), false},
      {"fifty-one against two", range(10, 51), {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kiv_profile::RankTest got = mann_whitney(c.a, c.b);
    EXPECT_EQ(got.u, reference_u(c.a, c.b));
    EXPECT_EQ(got.exact, c.exact);
    if (c.exact) {
      const double want =
          c.known_p >= 0 ? c.known_p : reference_exact_p(c.a.size(), c.b.size(), got.u);
      EXPECT_NEAR(got.p, want, want * 1e-9);
      if (c.a.size() + c.b.size() <= 12) {
        EXPECT_NEAR(got.p, enumerated_exact_p(c.a, c.b), 1e-12);
      }
    } else {
      EXPECT_NEAR(got.p, reference_normal_p(c.a, c.b), 1e-12);
    }
  }
}

TEST(RankTest, KnownValues) {
  // Three runs against three, fully apart: one split in 20 on each side.
  EXPECT_DOUBLE_EQ(mann_whitney(std::vector<uint64_t>{1, 2, 3}, std::vector<uint64_t>{4, 5, 6}).p,
                   0.1);
  EXPECT_DOUBLE_EQ(kiv_profile::smallest_exact_p(3, 3), 0.1);
  EXPECT_DOUBLE_EQ(kiv_profile::smallest_exact_p(4, 4), 2.0 / 70);
  // A side whose runs are all equal to the other's.
  EXPECT_EQ(mann_whitney(std::vector<uint64_t>{7, 7}, std::vector<uint64_t>{7, 7}).p, 1.0);
}

TEST(RankTest, HolmStepsDownAndStaysMonotone) {
  const std::vector<double> p = {0.01, 0.04, 0.03, 0.005};
  const std::vector<double> want = {0.03, 0.06, 0.06, 0.02};
  const std::vector<double> got = holm(p);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << i;
  EXPECT_EQ(holm(std::vector<double>{0.6, 0.7}), (std::vector<double>{1.0, 1.0}));
  EXPECT_TRUE(holm(std::vector<double>{}).empty());
}

}  // namespace
