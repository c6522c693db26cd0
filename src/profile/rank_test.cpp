#include "profile/rank_test.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kiv_profile {

std::vector<double> u_distribution(size_t n, size_t m) {
  // counts(i, j)[u] = counts(i - 1, j)[u - j] + counts(i, j - 1)[u]: the largest of the i + j
  // values is either one of the first side's (above all j of the other) or one of the second's.
  // Row i - 1 and row i are kept, each a list over j of distributions of length i·j + 1.
  std::vector<std::vector<double>> previous(m + 1), current(m + 1);
  for (size_t j = 0; j <= m; ++j) previous[j] = {1.0};  // i = 0: one ordering, U = 0
  for (size_t i = 1; i <= n; ++i) {
    current[0] = {1.0};
    for (size_t j = 1; j <= m; ++j) {
      std::vector<double>& counts = current[j];
      counts.assign(i * j + 1, 0.0);
      const std::vector<double>& without_a = previous[j];     // (i - 1, j), shifted by j
      const std::vector<double>& without_b = current[j - 1];  // (i, j - 1)
      for (size_t u = 0; u < without_a.size(); ++u) counts[u + j] += without_a[u];
      for (size_t u = 0; u < without_b.size(); ++u) counts[u] += without_b[u];
    }
    std::swap(previous, current);
  }
  return previous[m];
}

double smallest_exact_p(size_t n, size_t m) {
  // Two orderings (all of one side below all of the other, and the reverse) are the extremes.
  double orderings = 1;
  for (size_t k = 1; k <= n; ++k)
    orderings = orderings * static_cast<double>(m + k) / static_cast<double>(k);
  return std::min(1.0, 2.0 / orderings);
}

namespace {

// The normal approximation with the variance corrected for ties and a continuity correction of
// one half; 1 when every value is equal.
double normal_p(double u, size_t n, size_t m, std::span<const uint64_t> all_sorted) {
  const double nn = static_cast<double>(n), mm = static_cast<double>(m);
  const double total = nn + mm;
  double ties = 0;
  for (size_t i = 0; i < all_sorted.size();) {
    size_t j = i;
    while (j < all_sorted.size() && all_sorted[j] == all_sorted[i]) ++j;
    const double t = static_cast<double>(j - i);
    ties += t * t * t - t;
    i = j;
  }
  const double variance = nn * mm / 12.0 * ((total + 1.0) - ties / (total * (total - 1.0)));
  if (!(variance > 0)) return 1.0;
  const double z = std::max(0.0, std::abs(u - nn * mm / 2.0) - 0.5) / std::sqrt(variance);
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

}  // namespace

MannWhitney::MannWhitney(size_t n, size_t m) : n_(n), m_(m) {
  if (n > kExactRunLimit || m > kExactRunLimit) return;
  counts_ = u_distribution(n, m);
}

RankTest MannWhitney::test(std::span<const uint64_t> a, std::span<const uint64_t> b) const {
  std::vector<uint64_t> sorted_b(b.begin(), b.end());
  std::sort(sorted_b.begin(), sorted_b.end());
  RankTest result;
  for (const uint64_t x : a) {
    const auto below = std::lower_bound(sorted_b.begin(), sorted_b.end(), x);
    const auto not_above = std::upper_bound(below, sorted_b.end(), x);
    result.u += static_cast<double>(below - sorted_b.begin()) +
                0.5 * static_cast<double>(not_above - below);
  }
  std::vector<uint64_t> all(a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  const bool tied = std::adjacent_find(all.begin(), all.end()) != all.end();
  result.exact = !tied && !counts_.empty() && a.size() == n_ && b.size() == m_;
  if (!result.exact) {
    result.p = normal_p(result.u, a.size(), b.size(), all);
    return result;
  }
  // Without ties U is whole; the two-sided p is twice the smaller tail. Each tail is summed
  // from its own end, so a tail far below the total keeps its digits.
  const auto at = static_cast<size_t>(result.u);
  double lower = 0, upper = 0, total = 0;
  for (size_t k = 0; k <= at; ++k) lower += counts_[k];
  for (size_t k = counts_.size(); k-- > at;) upper += counts_[k];
  for (const double c : counts_) total += c;
  result.p = std::min(1.0, 2.0 * std::min(lower, upper) / total);
  return result;
}

double smallest_p(size_t n, size_t m) {
  if (n <= kExactRunLimit && m <= kExactRunLimit) return smallest_exact_p(n, m);
  // U at an extreme, no ties: z = (nm/2 - 1/2) / sqrt(nm(n+m+1)/12).
  const double nn = static_cast<double>(n), mm = static_cast<double>(m);
  const double z = (nn * mm / 2 - 0.5) / std::sqrt(nn * mm * (nn + mm + 1) / 12);
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

size_t runs_for_significance(size_t tests, double level, size_t most) {
  // A scan, not a bisection: the smallest p jumps up where the exact test gives way to the
  // approximation. Past that point each step costs O(1).
  for (size_t runs = 1; runs <= most; ++runs)
    if (smallest_p(runs, runs) * static_cast<double>(tests) < level) return runs;
  return 0;
}

RankTest mann_whitney(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return MannWhitney(a.size(), b.size()).test(a, b);
}

std::vector<double> holm(std::span<const double> p) {
  std::vector<size_t> order(p.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return p[x] < p[y]; });
  std::vector<double> adjusted(p.size());
  double running = 0;
  for (size_t rank = 0; rank < order.size(); ++rank) {
    const double scaled = static_cast<double>(order.size() - rank) * p[order[rank]];
    running = std::max(running, std::min(1.0, scaled));
    adjusted[order[rank]] = running;
  }
  return adjusted;
}

}  // namespace kiv_profile
