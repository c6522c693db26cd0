// The application loader on the simulated device: bootloader extraction and install, framing,
// batches, the sentinel and final mark, and the release of every resource on every exit path.
#include "driver/loader.h"

#include <cerrno>

#include "support/log.h"
#include "tests/driver/sim_device_fixture.h"
#include "tests/testkit/log_recorder.h"
#include "tools/device_fixtures.h"
#include "tools/elf_writer.h"

namespace kiv_driver_test {
namespace {

using kiv_driver::Loader;
using kiv_package::Application;

// `count` tiles numbered from 0, each one segment at `address` of `image_bytes` distinct bytes.
Application application(size_t count, uint32_t image_bytes, uint32_t address = 0x4C010) {
  Application app;
  std::vector<uint8_t> content(count * image_bytes);
  // Each byte is i * 7 plus i / 251, so the pattern does not repeat every 256 bytes and a tile
  // slice landing at the wrong offset compares unequal; for example, byte 251 is 1757 mod 256 plus
  // 1, which is 222.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  size_t blob = app.add_blob(std::move(content));
  for (size_t t = 0; t < count; ++t) {
    kiv_package::TileImage tile;
    tile.physical_tile = static_cast<uint32_t>(t);
    // All tiles share the one blob, and tile t reads the slice that starts at t * image_bytes, so
    // each tile's image is different.
    tile.segments.push_back({address, image_bytes, blob, t * image_bytes, image_bytes, 0});
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

class LoaderTest : public OnSimDevice {
 protected:
  // Creation failures are only recorded with EXPECT_TRUE, because an ASSERT cannot return from a
  // function that returns a value; the default bootloader is 1000 bytes.
  Loader loader(uint32_t bootloader_bytes = 1000) {
    auto created = Loader::create(*device, kiv_fixtures::bootloader_elf(bootloader_bytes));
    EXPECT_TRUE(created.ok()) << created.error().message();
    return std::move(created).value();
  }
};

TEST_F(LoaderTest, BootloaderComesFromTheLoadSegmentAt4C000) {
  open();
  auto two = [] {
    kiv_fixtures::ElfWriter w;
    w.header.type = kiv_elf::kEtExec;
    w.add_segment({.vaddr = 0x4C000, .data = std::vector<uint8_t>(8, 1)});
    w.add_segment({.vaddr = 0x4C000, .data = std::vector<uint8_t>(8, 2)});
    return w.finish();
  }();
  auto elsewhere = [] {
    kiv_fixtures::ElfWriter w;
    w.add_segment({.vaddr = 0x50000, .data = std::vector<uint8_t>(8, 1)});
    w.add_segment({.vaddr = 0x4C000, .memsz = 0});
    return w.finish();
  }();
  auto no_file_bytes = [] {
    kiv_fixtures::ElfWriter w;
    w.add_segment({.vaddr = 0x4C000, .memsz = 64});
    return w.finish();
  }();
  struct Case {
    std::vector<uint8_t> elf;
    std::string error;
  } cases[] = {
      {std::vector<uint8_t>{1, 2, 3}, "ELF error: "},
      {two, "invalid device data: multiple bootloader load segments"},
      {elsewhere, "invalid device data: missing bootloader segment"},
      {kiv_fixtures::bootloader_elf(4097),
       "invalid device data: bootloader exceeds descriptor area"},
      {no_file_bytes, "invalid device data: bootloader segment has no file bytes"},
  };
  // rfind(c.error, 0) == 0 checks only for a prefix, so the malformed-ELF case matches whatever
  // detail follows "ELF error: ".
  for (const auto& c : cases) {
    auto created = Loader::create(*device, c.elf);
    ASSERT_FALSE(created.ok()) << c.error;
    EXPECT_EQ(created.error().message().rfind(c.error, 0), 0u) << created.error().message();
  }
  // A 4096-byte bootloader is kept as it is and 4097 bytes is refused, which puts the limit at
  // 4096; a 1000-byte bootloader comes back padded to 1024 bytes.
  EXPECT_EQ(loader(4096).bootloader().size(), 4096u);
  EXPECT_EQ(loader(1000).bootloader().size(), 1024u);
}

TEST_F(LoaderTest, InstallStreamsWordsAndDescriptors) {
  open();
  Loader l = loader(1000);
  ASSERT_TRUE(l.install_bootloader(64).ok());
  // 256 words of 4 bytes are the 1024 padded bootloader bytes; 0x3F in the control writes is 63,
  // one less than the 64 tiles installed.
  EXPECT_EQ(record().streamed_words.size(), 256u);
  EXPECT_EQ(record().descriptor_writes, (std::vector<uint32_t>{0x2000400, 0x209C001}));
  EXPECT_EQ(record().control_writes,
            (std::vector<uint32_t>{0, 0x3F | 0x100100, (63u << 9) | 0x100 | 0x3F}));
  EXPECT_EQ(record().installed_tiles, 64u);
  EXPECT_TRUE(record().violations.empty()) << record().violations.front();
}

// Each 1024-byte frame has a 16-byte header and a 16-byte 0xFF tail, which leaves 992 payload
// bytes, so 993 bytes need two frames: the second frame has index 1 at byte 0, tile 7 at byte 4,
// the last-frame flag at byte 11, the one remaining image byte at 16 and zero padding from 17.
TEST(FrameTile, FramesCarry992BytesWithFlagAndTail) {
  std::vector<uint8_t> image(993, 0x11);
  auto framed = kiv_driver::frame_tile(7, image);
  ASSERT_TRUE(framed.ok());
  ASSERT_EQ(framed->size(), 2048u);
  const uint8_t* second = framed->data() + 1024;
  EXPECT_EQ(second[0], 1);
  EXPECT_EQ(second[4], 7);
  EXPECT_EQ(second[11], 0x08);  // last-frame flag 0x08000000
  EXPECT_EQ(framed->data()[11], 0);
  EXPECT_EQ(second[16], 0x11);
  EXPECT_EQ(second[17], 0);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(framed->data()[1008 + k], 0xFF);
    EXPECT_EQ(second[1008 + k], 0xFF);
  }
  for (int k = 12; k < 16; ++k) EXPECT_EQ(framed->data()[k], 0);
  // Exactly 992 bytes fit in a single frame, and an empty image is refused rather than framed.
  EXPECT_EQ(kiv_driver::frame_tile(0, std::vector<uint8_t>(992))->size(), 1024u);
  EXPECT_EQ(kiv_driver::frame_tile(0, {}).error().message(),
            "invalid device data: cannot frame empty tile image");
}

TEST_F(LoaderTest, LoadsEveryTileAndStartsTheApplication) {
  open();
  kiv_support::log::ScopedRecorder recorder;
  // 128 tiles of 100 bytes make two loader batches of 64.
  Application app = application(128, 100);
  ASSERT_TRUE(loader().load(app, 0).ok());
  EXPECT_TRUE(record().violations.empty()) << record().violations.front();
  ASSERT_EQ(record().tile_bytes.size(), 128u);
  for (uint32_t t : {0u, 77u}) {
    auto image = app.tile_image(t);
    ASSERT_TRUE(image.ok());
    // 0x4134 is 16692 bytes, which needs 17 frames of 992, so the device receives the image
    // zero-padded to 17 * 992 = 16864 bytes.
    image->resize(17 * 992, 0);  // extended to 0x4134 bytes, then framed
    EXPECT_EQ(record().tile_bytes.at(t), *image) << t;
    EXPECT_EQ(record().tile_frames.at(t), 17u);
  }
  // 128 tiles in batches of 64 give 2, which is the mark the device sees when load is given final
  // mark 0.
  EXPECT_EQ(record().final_mark, 2u);  // the batch count, for final mark 0
  expect_released();
  auto batches = recorder.with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].field("first_tile"), "64");
  // The second batch's transport is 0x1000 bytes plus 64 tiles of 17 frames of 1024 bytes.
  EXPECT_EQ(batches[1].field("transport_bytes"), std::to_string(0x1000 + 64 * 17 * 1024));
  EXPECT_EQ(
      recorder.with_message("application loaded and initial synchronization completed").size(), 1u);
}

TEST_F(LoaderTest, RefusedApplicationsLeaveNothingBehind) {
  Application at_4c000 = application(64, 100, 0x4C000);
  // 643 * 992 + 1 bytes needs 644 frames, one more than the 643 the secondary loader accepts.
  Application too_long = application(64, 643 * 992 + 1);
  Application no_segments = application(64, 100);
  no_segments.tiles[5].segments.clear();
  Application invalid = application(64, 100);
  invalid.tiles[1].physical_tile = 0;
  struct Case {
    Application app;
    std::string error;
  } cases[] = {
      {application(96, 100), "invalid device data: tile count is not complete loader batches"},
      {application(2112, 16), "invalid device data: tile count is not complete loader batches"},
      {at_4c000,
       "invalid device data: tile 0 begins at Some(311296), not secondary-loader address 0x4c010"},
      {no_segments,
       "invalid device data: tile 5 begins at None, not secondary-loader address 0x4c010"},
      {too_long,
       "invalid device data: tile 0 application image needs 644 frames, but the secondary loader "
       "accepts at most 643; image ends beyond 0xe7bb0"},
      {invalid, "package error: invalid package: duplicate physical tile 0"},
  };
  // Each case opens a fresh device, so expect_released checks only the resources of that one
  // refused load.
  for (const auto& c : cases) {
    open();
    auto loaded = loader().load(c.app, 0);
    ASSERT_FALSE(loaded.ok()) << c.error;
    EXPECT_EQ(loaded.error().message(), c.error);
    expect_released();
  }
}

TEST_F(LoaderTest, StallsBecomeTimeoutsWithTheirStep) {
  struct Case {
    std::string options;
    std::string error;
  } cases[] = {
      {"stall=batch:1",
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {"stall=before-sentinel",
       "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {"stall=sentinel",
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {"stall=final",
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected "
       "0, observed 9"},
      {"autoloader_stuck=2", "device timeout: hardware autoloader"},
  };
  for (const auto& c : cases) {
    open(c.options);
    // The final mark 9 passed here is the value the final-stall case observes in register 0x302c
    // instead of 0.
    auto loaded = loader().load(application(128, 100), 9);
    ASSERT_FALSE(loaded.ok()) << c.options;
    EXPECT_EQ(loaded.error().message(), c.error) << c.options;
    expect_released();
  }
}

}  // namespace
}  // namespace kiv_driver_test
