// Application::tile_image: images from segments, zero fill, load base, failures and the
// trace event.
#include <gtest/gtest.h>

#include <algorithm>

#include "package/application.h"
#include "support/log.h"
#include "tests/testkit/log_recorder.h"

namespace {

using kiv_package::Application;

// Blob bytes 1, 2, 3 and so on, so a copied byte's value is its blob offset plus one and shows
// where it came from.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
  return v;
}

TEST(TileImage, BuildsImagesFromSegments) {
  Application app;
  app.add_blob(counting(0x40));
  // Segment fields are address, memory size, blob, blob offset, file size and flags. Tile 2's
  // image starts at its lowest address 0x50000 whatever the list order, so the segment at 0x50100
  // lands at image offset 0x100.
  app.tiles = {
      {1, 0, 0, 0, {{0x4C000, 0x100, 0, 0, 0x10, 0}}},
      {2, 0, 0, 0, {{0x50100, 0x10, 0, 0x20, 0x10, 0}, {0x50000, 0x10, 0, 0, 0x4, 0}}},
      {3, 0, 0, 0, {{0x60000, 0x8, 0, 0x38, 0x8, 0}, {0x4C000, 0, 0, 0, 0, 0}}},
  };

  auto one = app.tile_image(1);
  ASSERT_TRUE(one.ok());
  // Only the 0x10 file bytes come from the blob; the rest of the 0x100-byte memory size is zero.
  std::vector<uint8_t> expected(0x100, 0);
  std::copy_n(counting(0x10).begin(), 0x10, expected.begin());
  EXPECT_EQ(*one, expected);

  auto two = app.tile_image(2);
  ASSERT_TRUE(two.ok());
  expected.assign(0x110, 0);
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 0x10; ++i) expected[0x100 + i] = static_cast<uint8_t>(0x21 + i);
  EXPECT_EQ(*two, expected);

  // A zero-size segment lowers the load base: 0x14000 leading zeros.
  auto three = app.tile_image(3);
  ASSERT_TRUE(three.ok());
  // 0x60000 - 0x4C000 = 0x14000, plus the 8 bytes of the segment; blob offset 0x38 gives values
  // 0x39 to 0x40.
  ASSERT_EQ(three->size(), 0x14008u);
  EXPECT_TRUE(
      std::all_of(three->begin(), three->begin() + 0x14000, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<uint8_t>(three->begin() + 0x14000, three->end()),
            std::vector<uint8_t>({0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40}));
}

TEST(TileImage, ReusedBufferIsFullyRewritten) {
  Application app;
  app.add_blob({7, 7});
  app.tiles = {{1, 0, 0, 0, {{0x4C000, 0x8, 0, 0, 2, 0}}}};
  // Starts larger and non-zero: the result must be resized to the 8-byte memory size and zero past
  // the 2 file bytes.
  std::vector<uint8_t> image(0x20, 0xEE);
  ASSERT_TRUE(app.tile_image(1, image).ok());
  EXPECT_EQ(image, std::vector<uint8_t>({7, 7, 0, 0, 0, 0, 0, 0}));
}

TEST(TileImage, Failures) {
  Application app;
  app.add_blob({1, 2, 3, 4});
  app.tiles = {
      {1, 0, 0, 0, {}},
      {2, 0, 0, 0, {{0x4C000, 0x10, 0, 2, 4, 0}}},     // reads past its blob: never validated
      {3, 0, 0, 0, {{0xFFFFFFF0, 0x20, 0, 0, 0, 0}}},  // ends beyond 32 bits
  };
  struct Case {
    uint32_t tile;
    std::string text;
  };
  // An unknown tile and an empty segment list have texts of their own; both bad segments share one
  // text naming the tile.
  for (const Case& c :
       {Case{7, "unknown tile 7"}, Case{1, "tile has no loadable segments"},
        Case{2, "invalid segment on tile 2"}, Case{3, "invalid segment on tile 3"}}) {
    auto image = app.tile_image(c.tile);
    ASSERT_FALSE(image.ok()) << c.tile;
    EXPECT_EQ(image.error().invalid_text(), c.text);
  }
}

TEST(TileImage, LogsTheLoadBase) {
  Application app;
  app.add_blob({1});
  app.tiles = {{4, 0, 0, 0, {{0x50000, 0x10, 0, 0, 1, 0}, {0x4C000, 0, 0, 0, 0, 0}}}};
  kiv_support::log::ScopedRecorder recorder;
  ASSERT_TRUE(app.tile_image(4).ok());
  const auto events = recorder.with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, kiv_support::log::Level::Trace);
  EXPECT_EQ(events[0].target, "kiv_package");
  EXPECT_EQ(events[0].field("physical_tile"), "4");
  // The load base is logged as lowercase hex; image_bytes is 0x50000 + 0x10 - 0x4C000 = 0x4010,
  // written as 16400 in decimal.
  EXPECT_EQ(events[0].field("load_base"), "0x4c000");
  EXPECT_EQ(events[0].field("image_bytes"), "16400");
}

}  // namespace
