// The simulated bootloader handshake: batches written into tile memory, the sentinel and the
// final mark; every frame and transport fault it detects; stalls injected at each step.
#include <functional>

#include "tests/sim/sim_fixture.h"

namespace kiv_sim_test {
namespace {

using kiv_sim::Stage;

// The fixture adds nothing; it exists so the tests share SimFixture's device and helpers under
// their own name.
class Bootloader : public SimFixture {};

TEST_F(Bootloader, LoadsTwoBatchesThenStartsTheApplication) {
  open();
  ASSERT_TRUE(install(128).ok());
  prepare_transport();
  ASSERT_EQ(timeout_text(submit(batch_transport(0))), "ok");
  ASSERT_EQ(timeout_text(submit(batch_transport(1000))), "ok");
  EXPECT_EQ(record().stage, Stage::Batches);
  ASSERT_EQ(timeout_text(submit(sentinel())), "ok");
  EXPECT_EQ(record().stage, Stage::SentinelSeen);
  // Each batch and the sentinel hand over mark 1, while the final handshake hands over 7, which
  // becomes `final_mark`.
  ASSERT_EQ(timeout_text(submit(sentinel(), 7)), "ok");

  EXPECT_EQ(record().violations, std::vector<std::string>{});
  EXPECT_EQ(record().stage, Stage::Running);
  EXPECT_EQ(record().final_mark, 7u);
  EXPECT_EQ(record().batches, 2u);
  EXPECT_EQ(record().exchange_enable_writes, 1u);
  ASSERT_EQ(record().tile_bytes.size(), 128u);
  for (uint32_t tile : {0u, 63u, 1000u, 1063u}) {
    std::vector<uint8_t> expected = tile_image(tile);
    // The expected image is zero-padded to 992 bytes for each of the tile's frames.
    expected.resize(kFramesPerTile * 992, 0);
    EXPECT_EQ(record().tile_bytes.at(tile), expected) << tile;
    EXPECT_EQ(record().tile_frames.at(tile), kFramesPerTile);
  }
  // Every mark the host wrote, and each one cleared by the device after the mark delay.
  std::vector<uint32_t> marks;
  for (const auto& m : record().marks) marks.push_back(m.value);
  EXPECT_EQ(marks, (std::vector<uint32_t>{1, 1, 1, 7}));
  // The mark is clear; the upper half counts the handshakes the device has answered.
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(kHostMark), 4u << 16);
  // Each of the four handshakes waits at least one mark delay before the device clears the mark.
  EXPECT_GE(kiv_sim::inspect(*sim).elapsed(), 4 * kiv_sim::inspect(*sim).options().mark_delay);
}

// A fault in the transport: the device records it, leaves the mark set and writes no tile.
TEST_F(Bootloader, RejectsMalformedBatches) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    std::string violation;
  };
  // Frames are 0x400 bytes, packed from 0x1000 after the descriptor area. Tile 0's 17 frames end
  // at 0x5400, where tile 1 begins, so tile 3 frame 2 sits at 0xe400. Each frame holds, from its
  // start, the frame number, tile number, flags and a zero word, with 0x08000000 set only on the
  // last frame. Descriptor i is 8 bytes at 8*i: the frames' offset, then their count.
  const std::vector<Case> cases = {
      {"frame number", [](auto& t) { put32(t, frame_at(3, 2), 7); },
       "batch 0: tile 3 frame 2 at 0xe400: frame number 7"},
      {"tile number", [](auto& t) { put32(t, frame_at(3, 1) + 4, 4); },
       "batch 0: tile 3 frame 1 at 0xe000: tile number 4 in a frame of tile 3"},
      {"last-frame flag missing", [](auto& t) { put32(t, frame_at(0, 16) + 8, 0); },
       "batch 0: tile 0 frame 16 at 0x5000: flags 0x0, expected 0x8000000"},
      {"last-frame flag early", [](auto& t) { put32(t, frame_at(0, 15) + 8, 0x08000000); },
       "batch 0: tile 0 frame 15 at 0x4c00: flags 0x8000000, expected 0x0"},
      {"zero word", [](auto& t) { put32(t, frame_at(1, 0) + 12, 1); },
       "batch 0: tile 1 frame 0 at 0x5400: word 3 is 0x1, not zero"},
      {"0xFF tail", [](auto& t) { t[frame_at(2, 4) + 1023] = 0xFE; },
       "batch 0: tile 2 frame 4 at 0xa800: tail byte 1023 is not 0xff"},
      {"descriptor area", [](auto& t) { t[0xFFF] = 1; },
       "batch 0: descriptor area byte 0xfff is not zero"},
      {"frames not packed", [](auto& t) { put32(t, 8, frame_at(1, 0) + 1024); },
       "batch 0: descriptor 1: frames at 0x5800, expected 0x5400"},
      {"too few frames", [](auto& t) { put32(t, 8 * 5 + 4, 16); },
       "batch 0: descriptor 5: 16 frames, expected 17 to 643"},
      {"too many frames", [](auto& t) { put32(t, 8 * 63 + 4, 644); },
       "batch 0: descriptor 63: 644 frames, expected 17 to 643"},
      {"zero padding after the last frame", [](auto& t) { t[frame_at(64, 0) + 5] = 9; },
       "batch 0: transport byte 0x111005 after the last frame is not zero"},
      {"a tile twice",
       [](auto& t) {
         // Every frame of tile 9 is renumbered to 8, so the batch reads as holding tile 8 twice.
         for (size_t f = 0; f < 17; ++f) put32(t, frame_at(9, f) + 4, 8);
       },
       "batch 0: tile 8 loaded twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    ASSERT_TRUE(install(64).ok());
    prepare_transport();
    std::vector<uint8_t> t = batch_transport(0);
    c.corrupt(t);
    // The device never clears the mark, so the submit waits out its timeout.
    EXPECT_EQ(timeout_text(submit(t)), kStuckMark);
    EXPECT_EQ(record().violations, std::vector<std::string>{c.violation});
    EXPECT_TRUE(record().tile_bytes.empty());
    // A rejected batch writes no tile bytes and is not counted.
    EXPECT_EQ(record().batches, 0u);
    // The device is dropped so the next case opens afresh.
    device.reset();
  }
}

// Handing over marks out of order or without the transport set up.
TEST_F(Bootloader, RejectsHandshakeFaults) {
  struct Case {
    const char* name;
    std::function<kiv_driver::DriverResult<void>(Bootloader&)> run;
    std::string violation;
    uint32_t observed = 1;  // the mark left in the register
  };
  auto batch = [](Bootloader& b) { return b.submit(batch_transport(0)); };
  const std::vector<Case> cases = {
      {"mark before install",
       [](Bootloader& b) {
         // The transport is prepared but nothing has been installed.
         b.prepare_transport();
         return b.submit(batch_transport(0));
       },
       "host mark 1 before the bootloader was installed"},
      {"mark other than 1",
       [](Bootloader& b) {
         EXPECT_TRUE(b.install(64).ok());
         b.prepare_transport();
         // The second argument is the mark handed over; the register keeps the 2, hence `observed`
         // 2.
         return b.submit(batch_transport(0), 2);
       },
       "bootloader handed mark 2, expected 1", 2},
      {"no transport slot",
       [](Bootloader& b) {
         EXPECT_TRUE(b.install(64).ok());
         // `false` leaves transport slot 0 unattached.
         b.prepare_transport(false);
         return b.submit(batch_transport(0));
       },
       "transport slot 0 is not attached"},
      {"exchange blocks not parked",
       [&](Bootloader& b) {
         EXPECT_TRUE(b.install(64).ok());
         b.prepare_transport();
         b.write(exchange_block(9), 0x20820A);
         return batch(b);
       },
       "exchange block 9 holds 0x20820a during the transport, expected 0x7fffffa"},
      {"CCSR bits not cleared",
       [&](Bootloader& b) {
         EXPECT_TRUE(b.install(64).ok());
         b.prepare_transport();
         // CCSR is written with 0x400 and read back before the batch goes out.
         b.write(kCcsr, 0x400);
         b.read(kCcsr);
         return batch(b);
       },
       "CCSR 0x400 has bits 0x402 set during the transport"},
      {"sentinel before the last batch",
       [](Bootloader& b) {
         // 128 tiles need two 64-tile batches, so a sentinel after the first comes too early.
         EXPECT_TRUE(b.install(128).ok());
         b.prepare_transport();
         EXPECT_TRUE(b.submit(batch_transport(0)).ok());
         return b.submit(b.sentinel());
       },
       "execute sentinel after 1 of 2 batches"},
      {"batch beyond the tile count",
       [](Bootloader& b) {
         EXPECT_TRUE(b.install(64).ok());
         b.prepare_transport();
         EXPECT_TRUE(b.submit(batch_transport(0)).ok());
         // With 64 tiles installed only one batch exists, so a second is refused whatever tile it
         // starts at.
         return b.submit(batch_transport(100));
       },
       "batch 1 beyond the 1 batches of 64 tiles"},
      {"sentinel not all 0xFF",
       [](Bootloader& b) {
         EXPECT_TRUE(b.install(64).ok());
         b.prepare_transport();
         EXPECT_TRUE(b.submit(batch_transport(0)).ok());
         std::vector<uint8_t> s = b.sentinel();
         // This is the last byte of the sentinel buffer, 0x1fffff.
         s[0x1FFFFF] = 0;
         return b.submit(s);
       },
       "execute sentinel byte 0x1fffff is not 0xff"},
      {"tile of an earlier batch",
       [](Bootloader& b) {
         EXPECT_TRUE(b.install(128).ok());
         b.prepare_transport();
         EXPECT_TRUE(b.submit(batch_transport(0)).ok());
         // Batch 0 covered tiles 0 to 63, so a batch starting at 63 repeats tile 63.
         return b.submit(batch_transport(63));
       },
       "batch 1: tile 63 loaded twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    // Every fault leaves the mark set, so each case ends in the same timeout on register 0x302c.
    EXPECT_EQ(
        timeout_text(c.run(*this)),
        "device timeout: HSP register 0x302c: expected 0, observed " + std::to_string(c.observed));
    EXPECT_EQ(record().violations, std::vector<std::string>{c.violation});
    device.reset();
  }
}

TEST_F(Bootloader, AcknowledgeIsRefusedBeforeTheApplicationRuns) {
  open();
  // An acknowledge written to 0x3030 while nothing runs is recorded as a violation.
  ASSERT_TRUE(device->write_sync_mark(0x3030, 1).ok());
  EXPECT_EQ(record().violations,
            std::vector<std::string>{"acknowledge 1 before the application was started"});
}

// Each stall point leaves the mark set at exactly one wait of the loader sequence.
TEST_F(Bootloader, StallsAtTheRequestedStep) {
  struct Case {
    const char* options;
    const char* failing_step;
  };
  for (const Case& c : {Case{"stall=batch:0", "batch 0"}, Case{"stall=batch:1", "batch 1"},
                        Case{"stall=before-sentinel", "before sentinel"},
                        Case{"stall=sentinel", "sentinel"}, Case{"stall=final", "final"}}) {
    SCOPED_TRACE(c.options);
    open(c.options);
    ASSERT_TRUE(install(128).ok());
    prepare_transport();
    std::string failed;
    // `step` keeps the name of the first failing step only and returns false once one has failed,
    // so the `&&` chains below skip every later step.
    auto step = [&](const char* name, kiv_driver::DriverResult<void> result) {
      if (failed.empty() && !result.ok()) {
        failed = name;
        EXPECT_EQ(result.error().message(), kStuckMark);
      }
      return failed.empty();
    };
    // The clock is read after install so the elapsed check covers only this case's steps.
    const auto before = kiv_sim::inspect(*sim).elapsed();
    if (step("batch 0", submit(batch_transport(0))) &&
        step("batch 1", submit(batch_transport(64)))) {
      std::memset(transport.data(), 0xFF, transport.size());
      // The wait expects the mark to go back to 0 within 10 s.
      if (step("before sentinel", device->wait_mark(kHostMark, 0, 10000ms)) &&
          step("sentinel", submit(sentinel()))) {
        step("final", submit(sentinel(), 1));
      }
    }
    EXPECT_EQ(failed, c.failing_step);
    EXPECT_EQ(record().violations, std::vector<std::string>{});
    // The whole 10 s timeout ran on the virtual clock.
    EXPECT_GE(kiv_sim::inspect(*sim).elapsed() - before, std::chrono::microseconds(10s));
    device.reset();
  }
}

// With checks off only the descriptor table and each tile's number are read.
TEST_F(Bootloader, ChecksOffSkipsFrameContents) {
  open("checks=off");
  ASSERT_TRUE(install(64).ok());
  prepare_transport();
  std::vector<uint8_t> t = batch_transport(0);
  t[frame_at(2, 4) + 1023] = 0;  // a broken tail goes unnoticed
  ASSERT_EQ(timeout_text(submit(t)), "ok");
  ASSERT_EQ(timeout_text(submit(sentinel())), "ok");
  EXPECT_EQ(record().violations, std::vector<std::string>{});
  EXPECT_EQ(record().tile_frames.size(), 64u);
  EXPECT_EQ(record().tile_frames.at(5), kFramesPerTile);
  // With checks off, frames are counted but no tile bytes are copied.
  EXPECT_TRUE(record().tile_bytes.at(5).empty());
}

// A second install starts a new load: tiles of the first may be loaded again.
TEST_F(Bootloader, ReinstallStartsANewLoad) {
  open();
  ASSERT_TRUE(install(64).ok());
  prepare_transport();
  ASSERT_TRUE(submit(batch_transport(0)).ok());
  // A second install resets the stage to Batches and the batch count to 0.
  ASSERT_TRUE(install(64).ok());
  EXPECT_EQ(record().stage, Stage::Batches);
  EXPECT_EQ(record().batches, 0u);
  // Tiles 0 to 63 are loaded again without a "loaded twice" violation.
  EXPECT_EQ(timeout_text(submit(batch_transport(0))), "ok");
  EXPECT_EQ(record().violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv_sim_test
