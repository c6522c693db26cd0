// The simulated device through kiv_driver::Device: node and window lifecycle, driver requests
// and their faults, the register file, the autoloader and the virtual clock.
#include <cerrno>

#include "tests/sim/sim_fixture.h"

namespace kiv_sim_test {
namespace {

using Strings = std::vector<std::string>;

// SimDeviceTest adds nothing to SimFixture.
class SimDeviceTest : public SimFixture {};

TEST_F(SimDeviceTest, OpenAttachesAndDestroyReleases) {
  // Through the fixture, the path is "sim:" with empty options.
  open();
  EXPECT_TRUE(record().node_open);
  EXPECT_TRUE(record().window_mapped);
  EXPECT_EQ(record().path, "sim:");
  EXPECT_TRUE(record().kiv_attached);
  EXPECT_TRUE(record().kiv_id_set);
  // Open issues exactly two requests: attach, then set the ID.
  EXPECT_EQ(kiv_sim::inspect(*sim).ioctl_names(), (Strings{"attach-kiv", "set-kiv-id"}));
  // Destroying the Device unmaps the window and closes the node, and no violation is recorded.
  device.reset();
  EXPECT_FALSE(record().window_mapped);
  EXPECT_FALSE(record().node_open);
  EXPECT_EQ(record().violations, Strings{});
}

TEST_F(SimDeviceTest, OpenFaults) {
  struct Case {
    const char* options;
    std::string message;
    int os_code;
  };
  // Each case fails one step of open: the error text names the step, and os_code carries the errno
  // (map_errno=12 comes back as ENOMEM).
  for (const Case& c : {Case{"open_errno=ENOENT", "open KIV device", ENOENT},
                        Case{"map_errno=12", "map configuration BAR", ENOMEM},
                        Case{"fail_ioctl=attach-kiv:EACCES", "attach KIV", EACCES},
                        Case{"fail_ioctl=0xc008ed0e:EPERM", "set KIV ID", EPERM}}) {
    SCOPED_TRACE(c.options);
    auto options = kiv_sim::parse_options(c.options);
    ASSERT_TRUE(options.ok());
    // A fresh SimDevice for each case, so no case sees the records of an earlier one.
    SimDevice sim(std::move(options).value());
    auto opened = Device::open("/dev/kiv0", sim);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.message);
    EXPECT_EQ(opened.error().os_code(), c.os_code);
    // Nothing is left behind by a failed open.
    EXPECT_FALSE(sim.record().node_open);
    EXPECT_FALSE(sim.record().window_mapped);
    EXPECT_EQ(sim.record().violations, Strings{});
  }
}

TEST_F(SimDeviceTest, InitializeResetsTheMcuAndRearmsMonitoring) {
  open();
  ASSERT_TRUE(device->initialize().ok());
  EXPECT_EQ(kiv_sim::inspect(*sim).ioctl_names(),
            (Strings{"attach-kiv", "set-kiv-id", "stop-monitoring", "mailbox", "start-monitoring",
                     "accumulate-errors", "notify-reset", "set-secondary-id"}));
  ASSERT_EQ(record().mailbox_requests.size(), 1u);
  // The single mailbox request carries the MCU reset word 0x4078020E, followed by four zero words.
  EXPECT_EQ(record().mailbox_requests[0].words, (std::array<uint32_t, 5>{0x4078020E, 0, 0, 0, 0}));
  EXPECT_TRUE(record().monitoring);
  EXPECT_TRUE(record().accumulating_errors);
  EXPECT_EQ(record().resets_notified, 1u);
  // Zero matches the driver's all-zero SecondaryKivId.
  EXPECT_EQ(record().secondary_id, 0u);
}

TEST_F(SimDeviceTest, InitializeFaults) {
  struct Case {
    const char* options;
    std::string message;
    std::string last_ioctl;
  };
  for (const Case& c : {
           // A reply of 0x4079020E makes initialize stop at the mailbox step, while 0x40780000
           // lets it run through to set-secondary-id; in the last case the mailbox fails first, so
           // the notify-reset fault is never reached.
           Case{"mcu_reply=0x4079020E", "invalid device data: unexpected MCU reset response",
                "mailbox"},
           Case{"mcu_reply=0x40780000", "ok", "set-secondary-id"},
           Case{"fail_ioctl=start-monitoring:EIO",
                "start monitoring: Input/output error (os error 5)", "start-monitoring"},
           Case{"fail_ioctl=mailbox:ETIMEDOUT,fail_ioctl=notify-reset",
                "MCU mailbox transaction: Connection timed out (os error 110)", "mailbox"},
       }) {
    SCOPED_TRACE(c.options);
    open(c.options);
    auto result = device->initialize();
    EXPECT_EQ(result.ok() ? "ok" : result.error().message(), c.message);
    // The last request shows where initialize stopped.
    EXPECT_EQ(kiv_sim::inspect(*sim).ioctl_names().back(), c.last_ioctl);
  }
}

TEST_F(SimDeviceTest, HostBufferSlots) {
  // Only the second attach request is refused, with EBUSY; attaches before and after it succeed,
  // including a retry of the refused slot.
  open("refuse_attach=2:EBUSY");
  std::vector<uint8_t> a(100), b(200), c(300);
  ASSERT_TRUE(device->attach_buffer(0, a.data(), a.size()).ok());
  auto refused = device->attach_buffer(1, b.data(), b.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "attach host buffer");
  EXPECT_EQ(refused.error().os_code(), EBUSY);
  ASSERT_TRUE(device->attach_buffer(2, c.data(), c.size()).ok());
  ASSERT_TRUE(device->attach_buffer(1, b.data(), b.size()).ok());
  ASSERT_EQ(record().slots.size(), 3u);
  EXPECT_EQ(record().slots.at(2).address, reinterpret_cast<uintptr_t>(c.data()));
  EXPECT_EQ(record().slots.at(2).size, 300u);

  // The return of detach_buffer is not checked; the second detach is recorded as refused with
  // EINVAL, and the slot count drops only once.
  device->detach_buffer(1);
  device->detach_buffer(1);  // no longer attached: refused, and ignored by the host
  EXPECT_EQ(record().ioctls.back().error, EINVAL);
  EXPECT_EQ(record().slots.size(), 2u);
  ASSERT_TRUE(device->detach_all_buffers().ok());
  EXPECT_TRUE(record().slots.empty());
  // Four attach requests were made: slot 0, the refused slot 1, slot 2 and the retried slot 1.
  EXPECT_EQ(record().attach_requests, 4u);
}

TEST_F(SimDeviceTest, RegistersPresetAndPinned) {
  // reg presets the CCSR, and pin forces every read of the host mark to 3.
  open("reg=0x2000:0x1234,pin=0x302c:3");
  EXPECT_EQ(read(kCcsr), 0x1234u);
  EXPECT_EQ(kiv_sim::inspect(*sim).ccsr(), 0x1234u);
  // Block 7 is the last of the first group and block 8 the first of the second, so they start with
  // 0x2 and 0x20820A.
  EXPECT_EQ(kiv_sim::inspect(*sim).exchange_block(7), 0x2u);
  EXPECT_EQ(kiv_sim::inspect(*sim).exchange_block(8), 0x20820Au);
  write(kCcsr, 0x55);
  EXPECT_EQ(kiv_sim::inspect(*sim).ccsr(), 0x55u);
  // 0x7FFFC is the last 4-aligned word of the 0x80000-byte window.
  kiv_sim::inspect(*sim).preset_register(0x7FFFC, 9);
  EXPECT_EQ(read(0x7FFFC), 9u);

  auto cleared = device->clear_host_sync_marks();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().text(), "HSP register 0x302c did not clear: observed 3");
  // The host's write reached the register; only the read is pinned.
  EXPECT_EQ(record().marks.back().value, 0u);

  // When only the acknowledge register is pinned, clearing the marks still succeeds.
  open("pin=0x3030:0x10000");
  EXPECT_TRUE(device->clear_host_sync_marks().ok());
}

TEST_F(SimDeviceTest, TimeoutsRunOnTheVirtualClock) {
  // The autoloader control register is pinned at 0x100, and the acknowledge register at 1.
  open("pin=0x2068:0x100,pin=0x3030:1");
  const auto start = kiv_sim::inspect(*sim).elapsed();
  auto autoloader = device->wait_autoloader(2000ms);
  ASSERT_FALSE(autoloader.ok());
  EXPECT_EQ(autoloader.error().message(), "device timeout: hardware autoloader");
  // The waits advance the virtual clock rather than sleeping: a 2000 ms wait moves it at least 2
  // s.
  EXPECT_GE(kiv_sim::inspect(*sim).elapsed() - start, std::chrono::microseconds(2s));

  auto mark = device->wait_mark(0x3030, 0, 10000ms);
  ASSERT_FALSE(mark.ok());
  EXPECT_EQ(mark.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  // After both waits, elapsed time is at least 12 s but below 12 s + 1 ms, so the mark wait ran
  // its full 10 s with less than 1 ms of overshoot in total.
  EXPECT_GE(kiv_sim::inspect(*sim).elapsed() - start, std::chrono::microseconds(12s));
  EXPECT_LT(kiv_sim::inspect(*sim).elapsed() - start, std::chrono::microseconds(12s + 1ms));
}

TEST_F(SimDeviceTest, AutoloaderInstallsTheBootloader) {
  open();
  const auto before = kiv_sim::inspect(*sim).elapsed();
  // 512 words = 2048 bytes give descriptors 2048 | 0x2000000 = 0x2000800 and 2 | 0x209C000 =
  // 0x209C002; w = 511 & 0x3F = 0x3F gives control words 0x10013F, then 127<<9 | 0x100 | 0x3F =
  // 0xFF3F.
  ASSERT_TRUE(install(128, 512).ok());
  EXPECT_EQ(record().streamed_words.size(), 512u);
  EXPECT_EQ(record().streamed_words[511], 0xB0000000u + 511);
  EXPECT_EQ(record().descriptor_writes, (std::vector<uint32_t>{0x2000800, 0x209C002}));
  EXPECT_EQ(record().control_writes, (std::vector<uint32_t>{0, 0x10013F, 0xFF3F}));
  EXPECT_EQ(record().installed_tiles, 128u);
  EXPECT_EQ(record().installed_bootloader, record().streamed_words);
  EXPECT_EQ(record().stage, kiv_sim::Stage::Batches);
  // Busy for the autoloader delay after each command.
  EXPECT_GE(kiv_sim::inspect(*sim).elapsed() - before,
            2 * kiv_sim::inspect(*sim).options().autoloader_delay);
  EXPECT_EQ(record().violations, Strings{});
}

TEST_F(SimDeviceTest, AutoloaderFaults) {
  struct Case {
    const char* options;
    uint32_t tiles;
    uint32_t words;
    bool flush_reads;
    std::string result;
    Strings violations;
  };
  for (const Case& c : {
           // autoloader_stuck=1 or =2 makes the first or the second command time out; skipping the
           // reads after each 32 words, 200 words (800 bytes, not whole KiB), or 96 tiles (not
           // whole batches of 64) each record violations. None of the cases installs any tiles.
           Case{"autoloader_stuck=1", 64, 256, true, "device timeout: hardware autoloader", {}},
           Case{"autoloader_stuck=2", 64, 256, true, "device timeout: hardware autoloader", {}},
           Case{"",
                64,
                256,
                false,
                "ok",
                {"autoloader data word 32 posted without a read after the previous 32",
                 "autoloader load of 32 streamed words: not 1 to 4 whole KiB",
                 "autoloader install without a loaded descriptor area"}},
           Case{"",
                64,
                200,
                true,
                "ok",
                {"autoloader load of 200 streamed words: not 1 to 4 whole KiB",
                 "autoloader install without a loaded descriptor area"}},
           Case{"",
                96,
                256,
                true,
                "ok",
                {"autoloader install into 96 tiles: not whole batches of 64"}},
       }) {
    SCOPED_TRACE(testing::Message() << c.options << " " << c.tiles << " " << c.words);
    open(c.options);
    auto result = install(c.tiles, c.words, c.flush_reads);
    EXPECT_EQ(result.ok() ? "ok" : result.error().message(), c.result);
    EXPECT_EQ(record().violations, c.violations);
    EXPECT_EQ(record().installed_tiles, 0u);
  }
}

TEST_F(SimDeviceTest, AutoloaderChecksDescriptorAndControlWords) {
  open();
  // The sequence is written by hand so that the descriptor can disagree with the 256 words (1 KiB)
  // streamed in.
  write(0x2068, 0);
  for (uint32_t k = 0; k < 256; ++k) {
    write(0x2070, k);
    if (k % 32 == 31) read(0x2068);
  }
  // The device reports the descriptor it expected, 0x2000400, in its violation text.
  write(0x206C, 0x2000800);  // claims 2 KiB
  write(0x2068, 0x10013F);
  ASSERT_TRUE(device->wait_autoloader(2000ms).ok());
  write(0x206C, 0x2000400);
  write(0x2068, 0x10013F);
  // The second control write comes before any wait, so it lands while the autoloader is busy.
  write(0x2068, 0x10013F);  // while the previous command runs
  EXPECT_EQ(record().violations,
            (Strings{"autoloader load with descriptor 0x2000800 and control 0x10013f, expected "
                     "0x2000400 and 0x10013f",
                     "autoloader control 0x10013f written while busy"}));
}

TEST_F(SimDeviceTest, McuResetTakesTheBootloaderAway) {
  open();
  ASSERT_TRUE(install(64).ok());
  // initialize resets the MCU, so the stage becomes Reset and the installed tiles go back to 0.
  ASSERT_TRUE(device->initialize().ok());
  EXPECT_EQ(record().stage, kiv_sim::Stage::Reset);
  EXPECT_EQ(record().installed_tiles, 0u);
}

}  // namespace
}  // namespace kiv_sim_test
