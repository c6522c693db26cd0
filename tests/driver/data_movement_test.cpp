/*
 * Checks how host-call data moves between a flat byte vector and page slices of one HostBuffer
 * arena: copy_input scatters input bytes to pages, poison_output fills output slices with
 * kPoisonByte, and copy_output gathers them back. Each HostSlice gives a page, an offset in that
 * page, an offset in the flat data and a length, and PageMap places each page in the arena.
 * host_batch_ranges turns batch ends into half-open ranges, and host_call_reuses_storage reports
 * whether any two slices overlap on one page.
 */
#include "driver/data_movement.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kiv_driver {
namespace {

using kiv_package::HostCall;
using kiv_package::HostSlice;

// One arena with page 1 at offset 0 (64 bytes) and page 2 at offset 4096 (64 bytes).
struct Arena {
  HostBuffer buffer = std::move(HostBuffer::create(8192).value());
  PageMap pages{{1, {0, 64}}, {2, {4096, 64}}};
  uint8_t* page(uint32_t index) { return buffer.data() + pages.at(index).offset; }
};

// The name "c" is what copy_input's length error quotes.
HostCall call_with(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  HostCall call;
  call.name = std::string("c");
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

// Input index 8 (value 9) lands at page 2 offset 10; indices 4 to 7 go nowhere, yet the input must
// be exactly 12 bytes, the end of the furthest slice, so 11 and 13 fail. A call without inputs
// takes only empty data.
TEST(CopyInput, ScattersSlicesAndChecksTheLength) {
  Arena arena;
  HostCall call = call_with({{1, 0, 0, 4}, {2, 10, 8, 4}}, {});
  std::vector<uint8_t> input(12);
  std::iota(input.begin(), input.end(), 1);
  ASSERT_TRUE(copy_input(arena.buffer, arena.pages, call, input).ok());
  EXPECT_EQ(std::vector<uint8_t>(arena.page(1), arena.page(1) + 4),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(arena.page(2) + 10, arena.page(2) + 14),
            (std::vector<uint8_t>{9, 10, 11, 12}));
  for (size_t wrong : {11u, 13u}) {
    auto failed = copy_input(arena.buffer, arena.pages, call, std::vector<uint8_t>(wrong));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "invalid device data: c expects 12 bytes");
  }
  HostCall none = call_with({}, {});
  EXPECT_TRUE(copy_input(arena.buffer, arena.pages, none, {}).ok());
  EXPECT_FALSE(copy_input(arena.buffer, arena.pages, none, std::vector<uint8_t>(1)).ok());
}

// Poison touches only output bytes (page byte 4 stays 0). copy_output builds 12 bytes: indices 0
// to 3 from page offsets 0 to 3 (poison, the 7 written later, poison, poison), 4 to 7 covered by
// no slice and so zero, 8 to 11 poison.
TEST(CopyOutput, UncoveredBytesReadZeroNotPoison) {
  Arena arena;
  HostCall call = call_with({}, {{1, 0, 0, 4}, {1, 8, 8, 4}});
  ASSERT_TRUE(poison_output(arena.buffer, arena.pages, call).ok());
  EXPECT_EQ(arena.page(1)[0], kPoisonByte);
  EXPECT_EQ(arena.page(1)[4], 0);  // not an output byte: left alone
  arena.page(1)[1] = 7;
  auto output = copy_output(arena.buffer, arena.pages, call);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(*output,
            (std::vector<uint8_t>{0xA5, 7, 0xA5, 0xA5, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5}));
  EXPECT_TRUE(copy_output(arena.buffer, arena.pages, call_with({}, {}))->empty());
}

// Page 9 is absent from the map; each error names the direction being read.
TEST(DataMovement, MissingPagesNameTheirDirection) {
  Arena arena;
  HostCall call = call_with({{9, 0, 0, 1}}, {{9, 0, 0, 1}});
  EXPECT_EQ(copy_input(arena.buffer, arena.pages, call, std::vector<uint8_t>(1)).error().message(),
            "invalid device data: missing input page");
  EXPECT_EQ(poison_output(arena.buffer, arena.pages, call).error().message(),
            "invalid device data: missing output page");
  EXPECT_EQ(copy_output(arena.buffer, arena.pages, call).error().message(),
            "invalid device data: missing output page");
}

// A data offset of UINT64_MAX - 1 plus length 4 would wrap, and gives an Invalid error instead of
// a small end; an offset of 2^62, which does not wrap, is refused too.
TEST(DataMovement, SliceEndsBeyondSixtyFourBitsAreRefused) {
  Arena arena;
  HostCall call = call_with({}, {{1, 0, UINT64_MAX - 1, 4}});
  auto output = copy_output(arena.buffer, arena.pages, call);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind(), DriverError::Kind::Invalid);
  HostCall huge = call_with({}, {{1, 0, uint64_t{1} << 62, 4}});
  EXPECT_FALSE(copy_output(arena.buffer, arena.pages, huge).ok());
}

// Each end closes a batch starting where the previous one ended; with no ends every item is its
// own batch, and zero items give none.
TEST(HostBatchRanges, EndsCloseBatches) {
  EXPECT_EQ(host_batch_ranges(std::vector<uint32_t>{2, 5}, 5),
            (std::vector<Batch>{{0, 2}, {2, 5}}));
  EXPECT_EQ(host_batch_ranges({}, 3), (std::vector<Batch>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_TRUE(host_batch_ranges({}, 0).empty());
}

// Ranges are half-open: [0,16) and [16,32) only touch, while an output starting at 15 shares one
// byte. Length UINT64_MAX from offset 8 saturates rather than wrapping, so it covers offset 100.
// Overlaps between two inputs or two outputs count too.
TEST(HostCallReusesStorage, OverlapOnOnePageOnly) {
  struct Case {
    HostSlice input, output;
    bool reuses;
  } cases[] = {
      {{1, 0, 0, 16}, {1, 16, 0, 16}, false},
      {{1, 0, 0, 16}, {1, 15, 0, 16}, true},
      {{1, 0, 0, 16}, {2, 0, 0, 16}, false},
      {{1, 8, 0, UINT64_MAX}, {1, 100, 0, 1}, true},  // saturating end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_call_reuses_storage(call_with({c.input}, {c.output})), c.reuses)
        << c.output.page_offset;
  }
  EXPECT_TRUE(host_call_reuses_storage(call_with({{1, 0, 0, 8}, {1, 4, 8, 8}}, {})));
  EXPECT_TRUE(host_call_reuses_storage(call_with({}, {{1, 0, 0, 8}, {1, 7, 8, 8}})));
}

// The answer must not depend on where in the lists the slices stand or on which slices happen
// to be neighbours once ordered: an overlap with a long range several places back counts, empty
// slices count only strictly inside another range, and equal starts overlap unless one is empty.
TEST(HostCallReusesStorage, AnyPairInAnyOrder) {
  struct Case {
    const char* label;
    std::vector<HostSlice> slices;  // split into inputs (first half) and outputs
    bool reuses;
  } cases[] = {
      {"long range reaches past its neighbours",
       {{1, 0, 0, 100}, {1, 10, 0, 5}, {1, 20, 0, 5}, {1, 50, 0, 1}},
       true},
      {"adjacent ranges, listed backwards", {{1, 30, 0, 10}, {1, 20, 0, 10}, {1, 0, 0, 20}}, false},
      {"same start", {{1, 8, 0, 4}, {1, 8, 0, 1}}, true},
      {"empty slice inside a range", {{1, 0, 0, 16}, {1, 8, 0, 0}}, true},
      {"empty slice at a range's start", {{1, 8, 0, 0}, {1, 8, 0, 16}}, false},
      {"empty slice at a range's end", {{1, 0, 0, 8}, {1, 8, 0, 0}}, false},
      {"two empty slices at one place", {{1, 4, 0, 0}, {1, 4, 0, 0}}, false},
      {"pages interleaved, each clean",
       {{2, 0, 0, 8}, {1, 0, 0, 8}, {2, 8, 0, 8}, {1, 8, 0, 8}},
       false},
      {"the overlap on the last page",
       {{3, 0, 0, 8}, {1, 0, 0, 8}, {2, 0, 0, 8}, {3, 7, 0, 1}},
       true},
      {"a range ending at the largest offset", {{1, UINT64_MAX - 1, 0, 1}, {1, 0, 0, 8}}, false},
  };
  // Each list is tried as inputs then outputs, swapped, and as inputs alone, so neither direction
  // nor position may change the answer.
  for (const Case& c : cases) {
    const size_t half = c.slices.size() / 2;
    std::vector<HostSlice> first(c.slices.begin(), c.slices.begin() + static_cast<long>(half));
    std::vector<HostSlice> second(c.slices.begin() + static_cast<long>(half), c.slices.end());
    EXPECT_EQ(host_call_reuses_storage(call_with(first, second)), c.reuses) << c.label;
    EXPECT_EQ(host_call_reuses_storage(call_with(second, first)), c.reuses) << c.label;
    EXPECT_EQ(host_call_reuses_storage(call_with(c.slices, {})), c.reuses) << c.label;
  }
}

}  // namespace
}  // namespace kiv_driver
