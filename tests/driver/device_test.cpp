// Device operations, configuration replay, host buffers and the exchange-block guard, on the
// simulated device.
#include <fmt/format.h>

#include <cerrno>

#include "driver/exchange_buffer_guard.h"
#include "driver/host_buffer.h"
#include "driver/xb.h"
#include "support/log.h"
#include "tests/driver/sim_device_fixture.h"
#include "tools/device_fixtures.h"

namespace kiv_driver_test {
namespace {

using namespace std::chrono_literals;
using kiv_driver::Device;
using kiv_driver::DriverError;

TEST(DeviceOpen, NulInPathOpensNothing) {
  kiv_sim::SimDevice sim;
  auto opened = Device::open(std::string_view("/dev/kiv\0x", 10), sim);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "invalid device data: NUL in path");
  EXPECT_EQ(sim.record().opens, 0u);
}

TEST(DeviceOpen, LogsThePath) {
  kiv_support::log::ScopedRecorder recorder;
  kiv_sim::SimDevice sim;
  ASSERT_TRUE(Device::open("/dev/kiv7", sim).ok());
  auto opening = recorder.with_message("opening KIV device");
  auto attached = recorder.with_message("KIV device attached");
  ASSERT_EQ(opening.size(), 1u);
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(opening[0].field("path"), "\"/dev/kiv7\"");
  EXPECT_EQ(attached[0].level, kiv_support::log::Level::Info);
}

class DeviceTest : public OnSimDevice {};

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
  open("reg=0x302c:0xABCD0000,pin=0x3030:1");
  kiv_support::log::ScopedRecorder recorder;
  EXPECT_TRUE(device->wait_mark(0x302C, 0, 0ms).ok());
  auto stuck = device->wait_mark(0x3030, 0, 10000ms);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().kind(), DriverError::Kind::Timeout);
  EXPECT_EQ(stuck.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  auto waiting = recorder.with_message("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[1].field("register"), "0x3030");
  EXPECT_EQ(waiting[1].field("timeout_ms"), "10000");
  EXPECT_EQ(recorder.with_message("observed HSP mark")[0].field("observed"), "0");
}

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
  EXPECT_EQ(*kiv_driver::read_u32(bytes, 4), 0x08070605u);
  EXPECT_EQ(kiv_driver::read_u32(bytes, 8).error().message(),
            "invalid device data: truncated data");
  EXPECT_FALSE(kiv_driver::read_u32(bytes, SIZE_MAX - 1).ok());
}

TEST_F(DeviceTest, ReplayConfiguration) {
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
  for (const auto& c : cases) {
    open();
    kiv_support::log::ScopedRecorder recorder;
    auto replayed = device->replay_configuration(c.image);
    EXPECT_EQ(replayed.ok() ? "" : replayed.error().message(), c.error);
    EXPECT_EQ(recorder.with_message("replaying device configuration").size(),
              c.info_logged ? 1u : 0u);
  }
  // Records before the bad offset stay written, later ones are not.
  EXPECT_EQ(sim->register_value(0x10), 1u);
  EXPECT_EQ(sim->register_value(0x14), 0u);
}

TEST_F(DeviceTest, ReplayDropsCapturedHspWrites) {
  open();
  kiv_support::log::ScopedRecorder recorder;
  auto image = kiv_fixtures::configuration_image({{0x302C, 5}, {0x40, 7}, {0x3030, 7}, {0x40, 8}});
  ASSERT_TRUE(device->replay_configuration(image).ok());
  EXPECT_EQ(sim->register_value(0x40), 8u);
  EXPECT_EQ(sim->register_value(0x302C), 0u);
  EXPECT_EQ(sim->register_value(0x3030), 0u);
  auto discarded = recorder.with_message("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].level, kiv_support::log::Level::Debug);
  EXPECT_EQ(discarded[0].field("skipped_host_sync_writes"), "2");
  EXPECT_EQ(recorder.with_message("replaying device configuration")[0].field("register_writes"),
            "4");
}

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
  open("reg=0x2000:0xFFFF");
  {
    auto guard = kiv_driver::ExchangeBufferGuard::create(*device);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(sim->ccsr(), 0xFFFFu & ~0x402u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(sim->exchange_block(i), 0x7FFFFFAu);
    ASSERT_TRUE(guard->restore_primary().ok());
    for (uint32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(sim->exchange_block(i), i < 8 ? 0x2u : 0x7FFFFFAu) << i;
    }
  }
  expect_released();
  EXPECT_EQ(power_on_ccsr, 0xFFFFu);
  static_assert(kiv_driver::xb::address(7) == 0x7004);
}

}  // namespace
}  // namespace kiv_driver_test
