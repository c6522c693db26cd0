// The device's numbers on both sides of the seam, each pinned to the literal value the device's
// documentation gives: the driver client's headers and the simulated device's own definition are
// written separately, so a typo on either side fails here instead of being copied to the other.
#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/ioctl.h"
#include "driver/loader.h"
#include "driver/platform.h"
#include "driver/xb.h"
#include "sim/device_definition.h"

namespace {

namespace drv = kiv_driver;
namespace dev = kiv_sim::dev;

// One constant as the driver defines it and as the simulated device defines it, with the literal
// that both must equal; the fields are widened to uint64_t so that request numbers, sizes and
// offsets fit one type.
struct Value {
  const char* name;
  uint64_t driver;
  uint64_t sim;
  uint64_t literal;
};

// Each side is compared with the literal on its own, so a typo copied into both sides still fails,
// and the message names the side that is wrong.
void expect_pinned(const Value& v) {
  EXPECT_EQ(v.driver, v.literal) << "driver: " << v.name;
  EXPECT_EQ(v.sim, v.literal) << "simulated device: " << v.name;
}

TEST(ProtocolConstants, RequestNumbers) {
  struct Request {
    Value value;
    unsigned direction;
    unsigned size;
    unsigned number;
  };
  const unsigned rw = _IOC_READ | _IOC_WRITE;
  const Request requests[] = {
      {{"attach KIV", drv::kIoctlAttachKiv, dev::kAttachKiv, 0xC008ED0A}, rw, 8, 0x0A},
      {{"set KIV ID", drv::kIoctlSetKivId, dev::kSetKivId, 0xC008ED0E}, rw, 8, 0x0E},
      {{"attach host buffer", drv::kIoctlAttachHostBuffer, dev::kAttachBuffer, 0xC008ED0B},
       rw,
       8,
       0x0B},
      {{"detach host buffer", drv::kIoctlDetachHostBuffer, dev::kDetachBuffer, 0xC008ED0C},
       rw,
       8,
       0x0C},
      {{"detach all", drv::kIoctlDetachAllBuffers, dev::kDetachAll, 0x0000ED12},
       _IOC_NONE,
       0,
       0x12},
      {{"mailbox", drv::kIoctlMailbox, dev::kMailbox, 0xC008ED1F}, rw, 8, 0x1F},
      {{"stop monitoring", drv::kIoctlStopMonitoring, dev::kStopMonitoring, 0x0000ED22},
       _IOC_NONE,
       0,
       0x22},
      {{"start monitoring", drv::kIoctlStartMonitoring, dev::kStartMonitoring, 0x0000ED23},
       _IOC_NONE,
       0,
       0x23},
      {{"accumulate errors", drv::kIoctlAccumulateErrors, dev::kAccumulateErrors, 0x0000ED24},
       _IOC_NONE,
       0,
       0x24},
      {{"notify reset", drv::kIoctlNotifyReset, dev::kNotifyReset, 0x4004ED2D},
       _IOC_WRITE,
       4,
       0x2D},
      {{"set secondary KIV ID", drv::kIoctlSetSecondaryKivId, dev::kSetSecondaryKivId, 0x4008ED2F},
       _IOC_WRITE,
       8,
       0x2F},
  };
  // For example, attach KIV: direction 3 (read|write) << 30, size 8 << 16, type 0xED << 8 and
  // number 0x0A together give 0xC008ED0A.
  for (const Request& r : requests) {
    expect_pinned(r.value);
    // The literal is the Linux encoding of (direction, type 0xED, number, size).
    EXPECT_EQ(r.value.literal, _IOC(r.direction, 0xED, r.number, r.size)) << r.value.name;
  }
}

TEST(ProtocolConstants, ArgumentRecords) {
  // Both record pairs must agree in total size and in each field offset; for example, the attach
  // record is 16 bytes, with index at 0, size at 4 and address at 8.
  const Value layouts[] = {
      {"AttachBufferData size", sizeof(drv::AttachBufferData), sizeof(dev::AttachRecord), 16},
      {"AttachBufferData index", offsetof(drv::AttachBufferData, index),
       offsetof(dev::AttachRecord, index), 0},
      {"AttachBufferData size field", offsetof(drv::AttachBufferData, size),
       offsetof(dev::AttachRecord, size), 4},
      {"AttachBufferData address", offsetof(drv::AttachBufferData, address),
       offsetof(dev::AttachRecord, address), 8},
      {"MailboxArgument size", sizeof(drv::MailboxArgument), sizeof(dev::MailboxRecord), 16},
      {"MailboxArgument sent", offsetof(drv::MailboxArgument, sent),
       offsetof(dev::MailboxRecord, sent), 0},
      {"MailboxArgument received", offsetof(drv::MailboxArgument, received),
       offsetof(dev::MailboxRecord, received), 8},
      {"MailboxMessage size", sizeof(drv::MailboxMessage), sizeof(dev::McuMessage), 20},
      {"secondary identifier record", sizeof(drv::SecondaryKivId), dev::kSecondaryIdBytes, 8},
  };
  for (const Value& v : layouts) expect_pinned(v);
  // The driver's secondary identifier is all zero bytes.
  const drv::SecondaryKivId id;
  // `id` and `reserved` are checked to be zero after default construction.
  EXPECT_EQ(id.id, 0u);
  EXPECT_EQ(id.reserved, 0u);
}

TEST(ProtocolConstants, RegistersAndWindow) {
  const Value registers[] = {
      {"window size", drv::kConfigWindowSize, dev::kWindowBytes, 0x80000},
      {"CCSR", drv::reg::kCcsr, dev::kCcsr, 0x2000},
      {"autoloader control", drv::reg::kAutoloaderControl, dev::kAutoloaderControl, 0x2068},
      {"autoloader descriptor", drv::reg::kAutoloaderDescriptor, dev::kAutoloaderDescriptor,
       0x206C},
      {"autoloader data", drv::reg::kAutoloaderData, dev::kAutoloaderData, 0x2070},
      {"host mark", drv::reg::kHostMark, dev::kHostMark, 0x302C},
      {"acknowledge", drv::reg::kAcknowledge, dev::kAcknowledge, 0x3030},
      {"exchange enable", drv::reg::kHostExchangeEnable, dev::kExchangeEnable, 0x3044},
  };
  for (const Value& v : registers) expect_pinned(v);

  // Two groups of eight blocks, 0x400 apart, starting at 0x5404 and at 0x1B804; the fixture's
  // exchange_block builds the same addresses.
  const std::array<uint32_t, 16> blocks = {0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,
                                           0x6C04,  0x7004,  0x1B804, 0x1BC04, 0x1C004, 0x1C404,
                                           0x1C804, 0x1CC04, 0x1D004, 0x1D404};
  // Every index is checked, both through the driver's xb::address and through the device's
  // exchange_block.
  for (uint32_t i = 0; i < 16; ++i) {
    expect_pinned({"exchange block", drv::xb::address(i), dev::exchange_block(i), blocks[i]});
  }
  // The fixture writes 0x2 into blocks 0–7 and 0x7FFFFFA into blocks 8–15.
  const Value controls[] = {
      {"control word of request 0", drv::xb::control(0), dev::kBlockPrimary, 0x2},
      {"control word of request 1", drv::xb::control(1), dev::kBlockSecondary, 0x20820A},
      {"control word of request 63", drv::xb::control(63), dev::kBlockParked, 0x7FFFFFA},
  };
  for (const Value& v : controls) expect_pinned(v);
}

TEST(ProtocolConstants, LoaderValues) {
  // These values fit together: the smallest image, 0x4134 = 16692 bytes, needs ceil(16692/992) =
  // 17 frames of 1024 bytes, which is the fixture's kFramesPerTile.
  const Value values[] = {
      {"bootloader descriptor area", drv::kMaxBootloaderBytes, dev::kBootloaderMaxBytes, 4096},
      {"secondary-loader address", drv::kSecondaryLoaderAddress, dev::kSecondaryLoaderAddress,
       0x4C010},
      {"tiles per batch", drv::kTilesPerBatch, dev::kTilesPerBatch, 64},
      {"transport size", drv::kTransportSize, dev::kTransportBytes, 0x2842000},
      {"first frame", drv::kFirstFrameOffset, dev::kFirstFrame, 0x1000},
      {"smallest image", drv::kMinImageBytes, dev::kMinImageBytes, 0x4134},
      {"frame payload", drv::kFramePayload, dev::kFramePayload, 992},
      {"frame size", drv::kFrameSize, dev::kFrameBytes, 1024},
      {"most frames", drv::kMaxFrames, dev::kMaxFrames, 643},
      {"last-frame flag", drv::kLastFrameFlag, dev::kLastFrameFlag, 0x08000000},
  };
  for (const Value& v : values) expect_pinned(v);
  // Values only the simulated device names.
  EXPECT_EQ(dev::kMcuReset, 0x4078020Eu);
  EXPECT_EQ(dev::kExchangeEnableValue, 0x800u);
  EXPECT_EQ(dev::kCcsrExchangeBits, 0x402u);
  // These six request numbers are stop monitoring, mailbox, start monitoring, accumulate errors,
  // notify reset and set secondary KIV ID, in the order initialize issues them after the two open
  // requests.
  EXPECT_EQ(dev::kInitialisation,
            (std::array<unsigned long, 6>{0x0000ED22, 0xC008ED1F, 0x0000ED23, 0x0000ED24,
                                          0x4004ED2D, 0x4008ED2F}));
}

}  // namespace
