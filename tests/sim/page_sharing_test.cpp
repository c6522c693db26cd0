// The simulated device's overlap test against the pairwise definition, on hand-picked layouts
// and on random ones, and on a call too large for a pairwise walk.
#include "sim/page_sharing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using kiv_package::HostCall;
using kiv_package::HostSlice;

// The reference definition: two slices share bytes when they sit on the same page and their
// half-open ranges [page_offset, end) strictly intersect. For example, an empty slice at 5 against
// [0,10) gives 0<5 and 5<10, so they share; against [5,15) it gives 5<5, which is false, so they
// do not.
bool pairwise(const HostCall& call) {
  std::vector<HostSlice> all(call.inputs);
  all.insert(all.end(), call.outputs.begin(), call.outputs.end());
  // The end saturates rather than wrapping: offset UINT64_MAX-1 with size UINT64_MAX gives
  // min(UINT64_MAX, 1) = 1, so the end is UINT64_MAX.
  auto end = [](const HostSlice& s) {
    return s.page_offset + std::min(s.size, UINT64_MAX - s.page_offset);
  };
  // Inputs and outputs are compared alike, and each unordered pair is compared once.
  for (size_t a = 0; a < all.size(); ++a)
    for (size_t b = 0; b < a; ++b)
      if (all[a].page == all[b].page && all[a].page_offset < end(all[b]) &&
          all[b].page_offset < end(all[a]))
        return true;
  return false;
}

HostSlice slice(uint32_t page, uint64_t offset, uint64_t size) {
  return HostSlice{.page = page, .page_offset = offset, .file_offset = 0, .size = size};
}

TEST(PageSharing, Layouts) {
  struct Case {
    const char* name;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, false},
      {"touching", {slice(1, 0, 8)}, {slice(1, 8, 8)}, false},
      {"overlapping", {slice(1, 0, 9)}, {slice(1, 8, 8)}, true},
      {"other page", {slice(1, 0, 16)}, {slice(2, 0, 16)}, false},
      {"same start", {slice(3, 4, 1)}, {slice(3, 4, 1)}, true},
      {"empty inside", {slice(3, 0, 10)}, {slice(3, 5, 0)}, true},
      {"empty at start", {slice(3, 5, 10)}, {slice(3, 5, 0)}, false},
      {"empty at end", {slice(3, 0, 5)}, {slice(3, 5, 0)}, false},
      {"two empty", {slice(3, 5, 0)}, {slice(3, 5, 0)}, false},
      {"two inputs", {slice(0, 0, 4), slice(0, 2, 4)}, {}, true},
      {"long one covers later", {slice(0, 0, 100), slice(0, 200, 1)}, {slice(0, 50, 1)}, true},
      {"saturated end",
       {slice(0, UINT64_MAX - 1, UINT64_MAX)},
       {slice(0, UINT64_MAX - 1, 0)},
       false},
      {"saturated overlap", {slice(0, 10, UINT64_MAX)}, {slice(0, UINT64_MAX - 2, 1)}, true},
  };
  for (const Case& c : cases) {
    HostCall call;
    call.inputs = c.inputs;
    call.outputs = c.outputs;
    EXPECT_EQ(kiv_sim::shares_page_bytes(call), c.shared) << c.name;
    EXPECT_EQ(pairwise(call), c.shared) << c.name;
  }
}

TEST(PageSharing, AgreesWithThePairwiseDefinition) {
  // The fixed seed makes failing rounds repeatable; three pages, offsets below 24 and sizes below
  // 6 make collisions and empty slices common.
  std::mt19937_64 random(7);
  for (int round = 0; round < 5000; ++round) {
    HostCall call;
    const int count = static_cast<int>(random() % 7);
    for (int i = 0; i < count; ++i) {
      const HostSlice s = slice(static_cast<uint32_t>(random() % 3), random() % 24, random() % 6);
      (random() % 2 ? call.inputs : call.outputs).push_back(s);
    }
    ASSERT_EQ(kiv_sim::shares_page_bytes(call), pairwise(call)) << "round " << round;
  }
}

TEST(PageSharing, ManySlicesAreSweptNotPaired) {
  HostCall call;
  // The outputs are one-byte slices at offsets 400000 down to 1, adjacent but never overlapping; a
  // pairwise walk would need about 8×10^10 comparisons.
  for (uint64_t i = 0; i < 400'000; ++i) call.outputs.push_back(slice(0, 400'000 - i, 1));
  EXPECT_FALSE(kiv_sim::shares_page_bytes(call));
  // [123456, 123458) covers the outputs at 123456 and 123457.
  call.inputs.push_back(slice(0, 123'456, 2));
  EXPECT_TRUE(kiv_sim::shares_page_bytes(call));
}

}  // namespace
