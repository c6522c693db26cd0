// Device operations, configuration replay, host buffers and the exchange-block guard, on the
// simulated device.
#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "driver/exchange_buffer_guard.h"
#include "driver/host_buffer.h"
#include "driver/xb.h"
#include "support/log.h"
#include "tests/driver/sim_device_fixture.h"
#include "tests/testkit/log_recorder.h"
#include "tools/device_fixtures.h"

namespace kiv_driver_test {
namespace {

using namespace std::chrono_literals;
using kiv_driver::Device;
using kiv_driver::DriverError;

// The view's length is given as 10 so the NUL after "/dev/kiv" and the trailing x stay inside the
// path. Open must refuse it before reaching the device, so the simulator counts no opens.
TEST(DeviceOpen, NulInPathOpensNothing) {
  kiv_sim::SimDevice sim;
  auto opened = Device::open(std::string_view("/dev/kiv\0x", 10), sim);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "invalid device data: NUL in path");
  EXPECT_EQ(sim.record().opens, 0u);
}

// The attach event shows the path as valid UTF-8: each byte outside a well-formed sequence is
// replaced on its own, so a truncated sequence gives one U+FFFD per byte.
TEST(DeviceOpen, LogsThePath) {
  // This is the UTF-8 encoding of U+FFFD.
  const std::string replacement = "\xEF\xBF\xBD";
  // The cases cover four paths. ASCII passes through, and a well-formed four-byte sequence is
  // kept. The three-byte lead E2 with one continuation gives two replacements before A; the
  // literal is split so that A is not read as part of the \x82 escape. C0, AF and FF can never
  // form a valid sequence here, so they give three replacements.
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/dev/kiv7", "/dev/kiv7"},
      {"/dev/\xF0\x9F\x98\x80", "/dev/\xF0\x9F\x98\x80"},
      {"/dev/\xE2\x82"
       "A",
       "/dev/" + replacement + replacement + "A"},
      {"/dev/\xC0\xAF\xFF", "/dev/" + replacement + replacement + replacement},
  };
  for (const Case& c : cases) {
    // Each case gets its own recorder, so the counts below see only that case's events.
    kiv_support::log::ScopedRecorder recorder;
    kiv_sim::SimDevice sim;
    ASSERT_TRUE(Device::open(c.path, sim).ok());
    auto opening = recorder.with_message("opening KIV device");
    auto attached = recorder.with_message("KIV device attached");
    ASSERT_EQ(opening.size(), 1u);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].level, kiv_support::log::Level::Info);
    // The attach event carries exactly one field, the path, as a plain string that is compared
    // byte for byte.
    ASSERT_EQ(attached[0].fields.size(), 1u);
    EXPECT_EQ(attached[0].fields[0].name, "path");
    EXPECT_EQ(attached[0].fields[0].s, c.shown) << c.path;
  }
  // The opening event shows the path quoted, unlike the attach event's raw string field.
  kiv_support::log::ScopedRecorder recorder;
  kiv_sim::SimDevice sim;
  ASSERT_TRUE(Device::open("/dev/kiv7", sim).ok());
  EXPECT_EQ(recorder.with_message("opening KIV device")[0].field("path"), "\"/dev/kiv7\"");
}

// Forwards every call to a simulated device; the platforms below change one kind of call.
class ForwardingPlatform : public kiv_driver::Platform {
 public:
  // The platform keeps only a reference, so the simulated device must outlive it.
  explicit ForwardingPlatform(kiv_sim::SimDevice& sim) : sim_(sim) {}

  kiv_driver::PlatformResult<int> open_node(const char* path) override {
    return sim_.open_node(path);
  }
  void close_node(int fd) override { sim_.close_node(fd); }
  kiv_driver::PlatformResult<volatile uint32_t*> map_window(int fd, size_t length) override {
    return sim_.map_window(fd, length);
  }
  void unmap_window(volatile uint32_t* base, size_t length) override {
    sim_.unmap_window(base, length);
  }
  uint32_t load32(volatile uint32_t* base, uint32_t offset) override {
    return sim_.load32(base, offset);
  }
  void store32(volatile uint32_t* base, uint32_t offset, uint32_t value) override {
    sim_.store32(base, offset, value);
  }
  kiv_driver::PlatformResult<int> ioctl(int fd, unsigned long request,
                                        uintptr_t argument) override {
    return sim_.ioctl(fd, request, argument);
  }
  std::chrono::steady_clock::time_point now() override { return sim_.now(); }
  void sleep_for(std::chrono::microseconds duration) override { sim_.sleep_for(duration); }

 protected:
  // This is protected so that the derived platforms can forward the calls they do not change.
  kiv_sim::SimDevice& sim_;
};

// Leaves errno holding an unrelated code after every call that can fail, as any work a platform
// does after the system call may (a log line, a close). The driver's message must carry the
// error of the failing call regardless.
class ErrnoClobberingPlatform final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;

  kiv_driver::PlatformResult<int> open_node(const char* path) override {
    return clobber(sim_.open_node(path));
  }
  kiv_driver::PlatformResult<volatile uint32_t*> map_window(int fd, size_t length) override {
    return clobber(sim_.map_window(fd, length));
  }
  kiv_driver::PlatformResult<int> ioctl(int fd, unsigned long request,
                                        uintptr_t argument) override {
    return clobber(sim_.ioctl(fd, request, argument));
  }

 private:
  // The device's result is taken first and errno is set afterwards. A driver that read errno after
  // this call would report EXDEV instead of the code the result carries.
  template <class T>
  static T clobber(T result) {
    errno = EXDEV;
    return result;
  }
};

TEST(DeviceErrors, OsErrorIsTheFailingCallsNotErrno) {
  using Step = std::function<kiv_driver::DriverResult<void>(const Device&)>;
  struct Case {
    const char* options;
    // An empty step means the open itself is expected to fail.
    Step step;  // after a successful open; none: the open fails
    std::string message;
  };
  const std::vector<uint8_t> buffer(64);
  // Each option string makes the simulator fail one call with the given errno. The first three
  // fail inside open: opening the node, mapping, and the set-KIV-ID request. The last two fail
  // after a successful open, in initialize's mailbox request and in attaching the 64-byte buffer.
  const Case cases[] = {
      {"open_errno=EACCES", nullptr, "open KIV device: Permission denied (os error 13)"},
      {"map_errno=ENOMEM", nullptr, "map configuration BAR: Cannot allocate memory (os error 12)"},
      {"fail_ioctl=set-kiv-id:EPERM", nullptr, "set KIV ID: Operation not permitted (os error 1)"},
      {"fail_ioctl=mailbox:ETIMEDOUT", [](const Device& d) { return d.initialize(); },
       "MCU mailbox transaction: Connection timed out (os error 110)"},
      {"refuse_attach=1:EBUSY",
       [&](const Device& d) { return d.attach_buffer(0, buffer.data(), buffer.size()); },
       "attach host buffer: Device or resource busy (os error 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto options = kiv_sim::parse_options(c.options);
    ASSERT_TRUE(options.ok()) << options.error();
    kiv_sim::SimDevice sim(std::move(options).value());
    ErrnoClobberingPlatform platform(sim);
    auto device = Device::open("sim:", platform);
    // With no step, the failure must come from open and the case ends there.
    if (!c.step) {
      ASSERT_FALSE(device.ok());
      EXPECT_EQ(device.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(device.ok()) << device.error().message();
    // Open's result holds a handle to the device, so two dereferences reach it.
    auto result = c.step(**device);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The driver's requests return 0: any other value fails the request, though no OS error comes
// with it.
TEST(DeviceErrors, NonzeroReturnFailsTheRequest) {
  class SetKivIdReturnsOne final : public ForwardingPlatform {
   public:
    using ForwardingPlatform::ForwardingPlatform;
    kiv_driver::PlatformResult<int> ioctl(int fd, unsigned long request,
                                          uintptr_t argument) override {
      auto result = sim_.ioctl(fd, request, argument);
      // The reply is replaced only when the simulated request succeeded. Any real failure is still
      // passed through unchanged.
      if (result.ok() && request == kiv_driver::kIoctlSetKivId) return 1;
      return result;
    }
  };
  kiv_sim::SimDevice sim;
  SetKivIdReturnsOne platform(sim);
  auto device = Device::open("sim:", platform);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "set KIV ID: request returned 1");
  // A zero OS code marks a failure that came without an OS error. The node being closed shows that
  // the failed open released what it had opened.
  EXPECT_EQ(device.error().os_code(), 0);
  EXPECT_FALSE(sim.record().node_open);
}

class DeviceTest : public OnSimDevice {};

// Offset 0x7FFFC is accepted and 0x80000 is not. 0x2002 is refused though it is in range, and
// 0xFFFFFFFF is refused as well. Write_config refuses the same offsets as read_config.
TEST_F(DeviceTest, ConfigurationOffsets) {
  open();
  for (uint32_t ok : {0x0u, 0x7FFCu, 0x7FFFCu}) EXPECT_TRUE(device->read_config(ok).ok()) << ok;
  for (uint32_t bad : {0x80000u, 0x2002u, 0xFFFFFFFFu}) {
    auto read = device->read_config(bad);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(),
              fmt::format("invalid device data: configuration offset 0x{:x}", bad));
    EXPECT_FALSE(device->write_config(bad, 1).ok());
  }
}

// A mark of 0x10000 does not fit the register's 16-bit low half. 0x2000 is a configuration
// register but not a synchronization one. Neither call may leave a mark on the device.
TEST_F(DeviceTest, SyncMarksAreCheckedBeforeAnyWrite) {
  open();
  auto big = device->write_sync_mark(0x302C, 0x10000);
  EXPECT_EQ(big.error().message(), "invalid device data: HSP mark out of range");
  auto other = device->write_sync_mark(0x2000, 1);
  EXPECT_EQ(other.error().message(),
            "invalid device data: 0x2000 is not an HSP synchronization control register");
  EXPECT_TRUE(record().marks.empty());
}

TEST_F(DeviceTest, WaitMarkLooksAtTheLowHalfOnly) {
  // Register 0x302C starts with zero in its low half, so waiting for 0 succeeds at once even with
  // no timeout. Register 0x3030 is pinned at 1 and never clears.
  open("reg=0x302c:0xABCD0000,pin=0x3030:1");
  kiv_support::log::ScopedRecorder recorder;
  EXPECT_TRUE(device->wait_mark(0x302C, 0, 0ms).ok());
  auto stuck = device->wait_mark(0x3030, 0, 10000ms);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().kind(), DriverError::Kind::Timeout);
  EXPECT_EQ(stuck.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  auto waiting = recorder.with_message("waiting for HSP mark");
  // Each wait logs its own "waiting" event, so the second one belongs to the pinned register.
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[1].field("register"), "0x3030");
  EXPECT_EQ(waiting[1].field("timeout_ms"), "10000");
  // The observed value is logged as the low half, 0, not the full 0xABCD0000.
  EXPECT_EQ(recorder.with_message("observed HSP mark")[0].field("observed"), "0");
}

// A length of 2^32 and a length of 0 are both refused by the driver itself. The unchanged request
// count shows nothing was sent to the device.
TEST_F(DeviceTest, AttachBufferChecksSizeBeforeTheDriver) {
  open();
  uint8_t byte = 0;
  const size_t before = record().ioctls.size();
  EXPECT_EQ(device->attach_buffer(1, &byte, uint64_t{1} << 32).error().message(),
            "invalid device data: host buffer too large");
  EXPECT_EQ(device->attach_buffer(1, &byte, 0).error().message(),
            "invalid device data: empty host buffer");
  EXPECT_EQ(record().ioctls.size(), before);
}

TEST(ReadU32, BoundsAreChecked) {
  std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The read is little-endian: bytes 4..7 are 5, 6, 7, 8, giving 0x08070605.
  EXPECT_EQ(*kiv_driver::read_u32(bytes, 4), 0x08070605u);
  // Offset 8 leaves only two bytes. SIZE_MAX - 1 would overflow offset + 4, and must still be
  // refused rather than wrap.
  EXPECT_EQ(kiv_driver::read_u32(bytes, 8).error().message(),
            "invalid device data: truncated data");
  EXPECT_FALSE(kiv_driver::read_u32(bytes, SIZE_MAX - 1).ok());
}

TEST_F(DeviceTest, ReplayConfiguration) {
  // Overwriting byte 7 spoils the header, so the image is refused before the info event is logged.
  // The lengthened and shortened copies of a two-record image pass the header, log the info event,
  // and then fail the size check.
  std::vector<uint8_t> bad_magic = kiv_fixtures::configuration_image({});
  bad_magic[7] = '1';
  std::vector<uint8_t> long_image = kiv_fixtures::configuration_image({{0x10, 1}, {0x14, 2}});
  std::vector<uint8_t> short_image = long_image;
  long_image.push_back(0);
  short_image.pop_back();
  struct Case {
    std::vector<uint8_t> image;
    std::string error;  // "" for success
    bool info_logged;
  } cases[] = {
      {kiv_fixtures::configuration_image({}), "", true},
      {std::vector<uint8_t>(11, 0), "invalid device data: bad configuration image", false},
      {bad_magic, "invalid device data: bad configuration image", false},
      {long_image, "invalid device data: bad configuration image size", true},
      {short_image, "invalid device data: bad configuration image size", true},
      {kiv_fixtures::configuration_image({{0x10, 1}, {0x80000, 2}, {0x14, 3}}),
       "invalid device data: configuration offset 0x80000", true},
  };
  // Each case calls open() again. The register checks after the loop look at the device left by
  // the last case.
  for (const auto& c : cases) {
    open();
    kiv_support::log::ScopedRecorder recorder;
    auto replayed = device->replay_configuration(c.image);
    // An empty string stands for success on both sides of the comparison.
    EXPECT_EQ(replayed.ok() ? "" : replayed.error().message(), c.error);
    EXPECT_EQ(recorder.with_message("replaying device configuration").size(),
              c.info_logged ? 1u : 0u);
  }
  // Records before the bad offset stay written, later ones are not.
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x10), 1u);
  // 0x14 follows the bad record, so replay stopped before writing it.
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x14), 0u);
}

TEST_F(DeviceTest, ReplayDropsCapturedHspWrites) {
  open();
  kiv_support::log::ScopedRecorder recorder;
  // Writes to the synchronization registers 0x302C and 0x3030 are skipped. 0x40 is written twice,
  // and the second write must win.
  auto image = kiv_fixtures::configuration_image({{0x302C, 5}, {0x40, 7}, {0x3030, 7}, {0x40, 8}});
  ASSERT_TRUE(device->replay_configuration(image).ok());
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x40), 8u);
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x302C), 0u);
  EXPECT_EQ(kiv_sim::inspect(*sim).register_value(0x3030), 0u);
  auto discarded = recorder.with_message("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].level, kiv_support::log::Level::Debug);
  // Two writes are skipped, yet register_writes below still counts all four records in the image.
  EXPECT_EQ(discarded[0].field("skipped_host_sync_writes"), "2");
  EXPECT_EQ(recorder.with_message("replaying device configuration")[0].field("register_writes"),
            "4");
}

// A zero-size buffer fails as an I/O error, so text() gives the bare operation without its OS
// cause.
TEST(HostBuffer, ZeroFilledAndNeverEmpty) {
  auto buffer = kiv_driver::HostBuffer::create(4096);
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(buffer->size(), 4096u);
  for (uint8_t b : buffer->bytes()) ASSERT_EQ(b, 0);
  auto empty = kiv_driver::HostBuffer::create(0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "allocate pinned host buffer");
}

TEST_F(DeviceTest, AttachmentDetachesItsSlotOnce) {
  open();
  auto buffer = kiv_driver::HostBuffer::create(4096);
  {
    // Slot 3 is registered while the attachment lives in this scope. Leaving the scope must detach
    // it, and exactly one detach request may be sent.
    auto attachment =
        kiv_driver::BufferAttachment::create(*device, 3, buffer->data(), buffer->size());
    ASSERT_TRUE(attachment.ok());
    EXPECT_EQ(record().slots.count(3), 1u);
  }
  EXPECT_TRUE(record().slots.empty());
  size_t detaches = 0;
  for (const auto& call : record().ioctls)
    detaches += call.request == kiv_driver::kIoctlDetachHostBuffer;
  EXPECT_EQ(detaches, 1u);
}

TEST_F(DeviceTest, ExchangeBufferGuardRepurposesAndRestores) {
  // This presets the CCSR at 0x2000 to 0xFFFF. While the guard lives, bits 0x402 are cleared
  // (0xFFFF & ~0x402 = 0xFBFD), and all 16 exchange blocks hold 0x7FFFFFA.
  open("reg=0x2000:0xFFFF");
  {
    auto guard = kiv_driver::ExchangeBufferGuard::create(*device);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(kiv_sim::inspect(*sim).ccsr(), 0xFFFFu & ~0x402u);
    for (uint32_t i = 0; i < 16; ++i)
      EXPECT_EQ(kiv_sim::inspect(*sim).exchange_block(i), 0x7FFFFFAu);
    // restore_primary puts only blocks 0..7 back to 0x2; blocks 8..15 stay repurposed until the
    // guard goes.
    ASSERT_TRUE(guard->restore_primary().ok());
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(kiv_sim::inspect(*sim).exchange_block(i), i < 8 ? 0x2u : 0x7FFFFFAu) << i;
    }
  }
  expect_released();
  EXPECT_EQ(power_on_ccsr, 0xFFFFu);
  // This is checked at compile time, so xb::address must be constexpr.
  static_assert(kiv_driver::xb::address(7) == 0x7004);
}

// A platform that forwards to a simulated device but fails one register access, the `nth` at
// `offset`. Through the seam no access can fail (a store into the mapped window has no error),
// so the failing access unwinds instead; either way the guard is dropped where the failure
// happened, with the registers changed so far.
struct FailedAccess {};
class FailingAccessPlatform final : public ForwardingPlatform {
 public:
  // store chooses whether stores or loads can fail. nth counts accesses at offset from 1, and 0
  // never fires.
  FailingAccessPlatform(kiv_sim::SimDevice& sim, bool store, uint32_t offset, uint32_t nth)
      : ForwardingPlatform(sim), store_(store), offset_(offset), left_(nth) {}

  uint32_t load32(volatile uint32_t* base, uint32_t offset) override {
    if (!store_) fail_at(offset);
    return sim_.load32(base, offset);
  }
  void store32(volatile uint32_t* base, uint32_t offset, uint32_t value) override {
    if (store_) fail_at(offset);
    sim_.store32(base, offset, value);
  }

 private:
  void fail_at(uint32_t offset) {
    // The counter falls only on matching accesses. Once it reaches zero it stays there, so the
    // failure fires once and the guard's restoring accesses afterwards go through.
    if (offset == offset_ && left_ != 0 && --left_ == 0) throw FailedAccess{};
  }

  bool store_;
  uint32_t offset_;
  uint32_t left_;
};

// A guard whose setup fails part-way puts back exactly what it had changed: the exchange blocks
// written before the failure go back to their operational words, the CCSR once it was written;
// nothing it had not reached is written.
TEST(ExchangeBufferGuard, FailurePartWayRestoresWhatWasChanged) {
  constexpr uint32_t kCcsr = 0x2000;
  constexpr uint32_t kPresetBlock1 = 0x1234;  // block 1's power-on word, unlike its operational
  struct Case {
    const char* label;
    bool store;
    uint32_t offset;
    uint32_t nth;
    uint32_t blocks_changed;  // before the failure
  } cases[] = {
      {"second write (block 1)", true, kiv_driver::xb::address(1), 1, 1},
      {"CCSR write", true, kCcsr, 1, 16},
      {"CCSR flush read", false, kCcsr, 2, 16},
  };
  for (const Case& c : cases) {
    // This presets the CCSR and gives block 1 a power-on word that differs from its operational
    // one, so a restore of block 1 would show.
    auto options = kiv_sim::parse_options(fmt::format("reg=0x2000:0xFFFF,reg=0x{:x}:0x{:x}",
                                                      kiv_driver::xb::address(1), kPresetBlock1));
    ASSERT_TRUE(options.ok()) << options.error();
    auto sim = kiv_sim::make_sim_device(std::move(options).value());
    FailingAccessPlatform platform(*sim, c.store, c.offset, c.nth);
    auto device = Device::open("sim:", platform);
    ASSERT_TRUE(device.ok()) << device.error().message();
    // The exception leaves create; the result is discarded because only the throw matters.
    EXPECT_THROW((void)kiv_driver::ExchangeBufferGuard::create(**device), FailedAccess) << c.label;
    for (uint32_t i = 0; i < 16; ++i) {
      // Block 1 powers on with the preset word; the others power on with their operational words,
      // 0x2 below block 8 and 0x20820A from block 8 up.
      const uint32_t power_on = i == 1 ? kPresetBlock1 : i < 8 ? 0x2u : 0x20820Au;
      const uint32_t operational = i < 8 ? 0x2u : 0x20820Au;
      // Blocks the guard reached go back to their operational words. In the first case block 1's
      // write failed, so it keeps the preset 0x1234.
      EXPECT_EQ(kiv_sim::inspect(*sim).exchange_block(i),
                i < c.blocks_changed ? operational : power_on)
          << c.label << ", block " << i;
    }
    // The CCSR ends at 0xFFFF in every case: it was never written in the first two, and it was
    // restored in the third.
    EXPECT_EQ(kiv_sim::inspect(*sim).ccsr(), 0xFFFFu) << c.label;
  }
}

}  // namespace
}  // namespace kiv_driver_test
