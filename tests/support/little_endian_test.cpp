/*
 * Checks the bounded little-endian loads and stores: each gives a value, or true, only when every
 * byte it touches lies inside the span, and a refused store leaves the bytes as they were.
 */
#include "support/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace kiv_support {
namespace {

TEST(LittleEndian, LoadsAndStoresInsideTheSpanOnly) {
  std::array<uint8_t, 6> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(load_le16(bytes, 4), 0x0605);
  EXPECT_EQ(load_le32(bytes, 1), 0x05040302u);
  // Offset 5 needs bytes 5 and 6 of a 6-byte span, so the load is refused.
  EXPECT_EQ(load_le16(bytes, 5), std::nullopt);
  EXPECT_EQ(load_le32(bytes, 3), std::nullopt);
  EXPECT_EQ(load_le64(bytes, 0), std::nullopt);
  // An offset near the top of size_t must not wrap around into the span.
  EXPECT_EQ(load_le32(bytes, std::numeric_limits<size_t>::max() - 1), std::nullopt);

  EXPECT_TRUE(store_le32(bytes, 2, 0xAABBCCDDu));
  EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0x01, 0x02, 0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_FALSE(store_le32(bytes, 3, 0));
  EXPECT_FALSE(store_le16(bytes, std::numeric_limits<size_t>::max(), 0));
  EXPECT_EQ(bytes, (std::array<uint8_t, 6>{0x01, 0x02, 0xDD, 0xCC, 0xBB, 0xAA}));
  std::array<uint8_t, 8> wide{};
  EXPECT_TRUE(store_le64(wide, 0, 0x0102030405060708ull));
  EXPECT_EQ(load_le64(wide, 0), 0x0102030405060708ull);
  EXPECT_EQ(wide[0], 0x08);
}

}  // namespace
}  // namespace kiv_support
