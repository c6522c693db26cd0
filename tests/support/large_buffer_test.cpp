#include "support/large_buffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <vector>

#include "support/file.h"
#include "tests/testkit/run_process.h"

namespace kiv_support {
namespace {

using Bytes = std::vector<uint8_t>;
using kiv_testkit::TempDir;

Bytes counting(size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

// A read stops at the limit or the end, whichever comes first, for regular files, for files
// whose size the system does not report, and for endless streams.
TEST(ReadFilePrefix, StopsAtTheLimitOrTheEnd) {
  TempDir dir;
  const std::string file = dir.file("ten");
  ASSERT_TRUE(write_file(file, counting(10)).ok());
  const std::string empty = dir.file("empty");
  ASSERT_TRUE(write_file(empty, {}).ok());
  struct Case {
    std::string path;
    uint64_t limit;
    Bytes expected;
  } cases[] = {
      {file, 0, {}},
      {file, 4, counting(4)},
      {file, 10, counting(10)},
      {file, 11, counting(10)},
      {file, UINT64_MAX, counting(10)},
      {empty, 5, {}},
      {"/dev/zero", 3'000'001, Bytes(3'000'001, 0)},  // grows past its first chunk, then stops
  };
  for (const Case& c : cases) {
    auto bytes = read_file_prefix(c.path, c.limit);
    ASSERT_TRUE(bytes.ok()) << c.path << ": " << bytes.error().message();
    EXPECT_TRUE(*bytes == c.expected) << c.path << " limit " << c.limit;
  }
  // /proc files report size 0 but have content.
  auto status = read_file_prefix("/proc/self/status", UINT64_MAX);
  ASSERT_TRUE(status.ok());
  EXPECT_NE(std::string(status->begin(), status->end()).find("Name:"), std::string::npos);

  auto missing = read_file_prefix(dir.file("missing"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  auto directory = read_file_prefix(dir.path(), 1);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().os_code(), EISDIR);
}

TEST(LargeBuffer, GrowsWithZerosAndRefusesMoreThanTheMachine) {
  auto buffer = LargeBuffer::zeroed(8);
  ASSERT_TRUE(buffer.ok());
  for (size_t i = 0; i < 8; ++i) (*buffer)[i] = 0xEE;
  buffer->truncate(2);
  ASSERT_TRUE(buffer->grow(6000).ok());
  ASSERT_EQ(buffer->size(), 6000u);
  EXPECT_EQ((*buffer)[1], 0xEE);
  EXPECT_EQ((*buffer)[2], 0);  // a byte dropped by truncate comes back as zero
  EXPECT_EQ(std::count(buffer->begin(), buffer->end(), 0), 5998);

  EXPECT_TRUE(LargeBuffer::zeroed(0)->empty());
  auto too_large = LargeBuffer::zeroed(physical_memory_bytes() + 1);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().os_code(), ENOMEM);
  EXPECT_EQ(buffer->grow(UINT64_MAX).error().os_code(), ENOMEM);
}

// allocate and reserve are for sizes already checked: a huge page or more starts on a huge-page
// boundary (where the kernel can back it with huge pages from the first byte), and a reservation
// may exceed what the machine could hold at once.
TEST(LargeBuffer, PlacesAllocationsAndReservationsForHugePages) {
  auto small = LargeBuffer::allocate(100);
  ASSERT_TRUE(small.ok());
  small->data()[99] = 7;
  ASSERT_TRUE(small->grow(3 * kHugePage).ok());  // across the huge-page size: contents kept
  EXPECT_EQ(small->data()[99], 7);
  EXPECT_EQ(small->data()[3 * kHugePage - 1], 0);

  auto large = LargeBuffer::allocate(kHugePage + 1);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large->data()) % kHugePage, 0u);
  EXPECT_EQ(large->size(), kHugePage + 1);

  const uint64_t beyond = std::min<uint64_t>(physical_memory_bytes(), kAddressSpace / 4) * 2;
  auto reserved = LargeBuffer::reserve(static_cast<size_t>(beyond));
  ASSERT_TRUE(reserved.ok()) << reserved.error().message();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(reserved->data()) % kHugePage, 0u);
  reserved->data()[beyond - 1] = 1;  // only the pages written are backed

  EXPECT_TRUE(LargeBuffer::allocate(0)->empty());
}

}  // namespace
}  // namespace kiv_support
