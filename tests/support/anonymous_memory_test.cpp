// The owner of large anonymous memory: placement on a 2 MiB boundary (the over-reserve is trimmed
// at both ends), sizes refused before they reach the system, contents kept across a move.
#include "support/anonymous_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv_support {
namespace {

TEST(AnonymousMapping, AlignedPlacementsStartOnAHugePageAndReadAsZero) {
  struct Case {
    Placement placement;
    size_t length;
    size_t mapped;  // whole pages
    bool huge_aligned;
  };
  for (const Case& c : {Case{Placement::Small, 1, kPage, false},
                        Case{Placement::Huge, kHugePage + 1, kHugePage + kPage, false},
                        Case{Placement::HugeAligned, 3 * kHugePage, 3 * kHugePage, true},
                        Case{Placement::HugeAligned, kPage + 5, 2 * kPage, true},
                        Case{Placement::Reserve, size_t{1} << 36, size_t{1} << 36, true}}) {
    SCOPED_TRACE(c.length);
    auto mapping = AnonymousMapping::map(c.length, c.placement);
    ASSERT_TRUE(mapping.ok()) << mapping.error().message();
    EXPECT_EQ(mapping->length(), c.mapped);
    if (c.huge_aligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(mapping->data()) % kHugePage, 0u);
    }
    EXPECT_EQ(mapping->data()[0], 0);
    EXPECT_EQ(mapping->data()[c.length - 1], 0);
    // The last byte is writable: the trimmed tail did not cut into the block.
    mapping->data()[c.mapped - 1] = 7;
  }
}

TEST(AnonymousMapping, RefusesEmptyAndImpossibleSizes) {
  for (const auto& [length, code] :
       {std::pair{size_t{0}, EINVAL}, std::pair{size_t{kAddressSpace} + 1, ENOMEM},
        std::pair{SIZE_MAX, ENOMEM}}) {
    auto mapping = AnonymousMapping::map(length, Placement::HugeAligned);
    ASSERT_FALSE(mapping.ok()) << length;
    EXPECT_EQ(mapping.error().os_code(), code) << length;
  }
  auto mapping = AnonymousMapping::map(kPage, Placement::Small);
  ASSERT_TRUE(mapping.ok());
  EXPECT_EQ(mapping->resize(SIZE_MAX).error().os_code(), ENOMEM);
}

TEST(AnonymousMapping, ResizeAndPopulateKeepTheContents) {
  auto mapping = AnonymousMapping::map(kPage, Placement::Small);
  ASSERT_TRUE(mapping.ok());
  std::memset(mapping->data(), 0xAB, kPage);
  ASSERT_TRUE(mapping->resize(2 * kHugePage).ok());
  ASSERT_TRUE(mapping->populate().ok());
  EXPECT_EQ(mapping->length(), 2 * kHugePage);
  EXPECT_EQ(mapping->data()[kPage - 1], 0xAB);
  EXPECT_EQ(mapping->data()[kPage], 0);
  EXPECT_EQ(mapping->data()[2 * kHugePage - 1], 0);

  // release() and adopt() hand the same mapping over.
  const size_t length = mapping->length();
  uint8_t* data = mapping->release();
  EXPECT_FALSE(*mapping);
  const AnonymousMapping adopted = AnonymousMapping::adopt(data, length);
  EXPECT_EQ(adopted.data()[0], 0xAB);
}

}  // namespace
}  // namespace kiv_support
