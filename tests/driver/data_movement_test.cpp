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

HostCall call_with(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  HostCall call;
  call.name = "c";
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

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

TEST(DataMovement, SliceEndsBeyondSixtyFourBitsAreRefused) {
  Arena arena;
  HostCall call = call_with({}, {{1, 0, UINT64_MAX - 1, 4}});
  auto output = copy_output(arena.buffer, arena.pages, call);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().kind(), DriverError::Kind::Invalid);
  HostCall huge = call_with({}, {{1, 0, uint64_t{1} << 62, 4}});
  EXPECT_FALSE(copy_output(arena.buffer, arena.pages, huge).ok());
}

TEST(HostBatchRanges, EndsCloseBatches) {
  EXPECT_EQ(host_batch_ranges(std::vector<uint32_t>{2, 5}, 5),
            (std::vector<Batch>{{0, 2}, {2, 5}}));
  EXPECT_EQ(host_batch_ranges({}, 3), (std::vector<Batch>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_TRUE(host_batch_ranges({}, 0).empty());
}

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

}  // namespace
}  // namespace kiv_driver
