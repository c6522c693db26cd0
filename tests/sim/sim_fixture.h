// A simulated device opened through kiv_driver::Device, and the host side of the loader
// handshake written out by hand (autoloader sequence, frames, transport) so that the device's
// checks are exercised independently of the driver's own loader.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/device.h"
#include "sim/sim_device.h"
#include "tests/sim/sim_testing.h"

namespace kiv_sim_test {

using namespace std::chrono_literals;
using kiv_driver::Device;
using kiv_driver::DriverError;
using kiv_sim::SimDevice;

inline constexpr uint32_t kHostMark = 0x302C;
inline constexpr uint32_t kCcsr = 0x2000;
inline constexpr size_t kFramesPerTile = 17;  // the smallest image, 0x4134 bytes
inline constexpr size_t kImageBytes = 0x4134;
inline constexpr size_t kTransportBytes = 0x2842000;

inline uint32_t exchange_block(uint32_t i) {
  return i < 8 ? 0x5404 + 0x400 * i : 0x1B804 + 0x400 * (i - 8);
}

inline void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

// The image of a test tile: bytes that differ between tiles and positions.
inline std::vector<uint8_t> tile_image(uint32_t tile) {
  std::vector<uint8_t> image(kImageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(tile * 31 + i * 7 + 1);
  return image;
}

// Offset of frame `frame` of the batch's tile `index` when every tile has 17 frames.
inline size_t frame_at(size_t index, size_t frame) {
  return 0x1000 + (index * kFramesPerTile + frame) * 1024;
}

// One batch of 64 tiles numbered first, first + 1, ...: descriptor table, then the frames, and
// a page of the zeros after them; `submit` zeroes the rest of the transport.
inline std::vector<uint8_t> batch_transport(uint32_t first) {
  std::vector<uint8_t> t(frame_at(64, 0) + 4096, 0);
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t tile = first + i;
    const std::vector<uint8_t> image = tile_image(tile);
    put32(t, 8 * i, static_cast<uint32_t>(frame_at(i, 0)));
    put32(t, 8 * i + 4, kFramesPerTile);
    for (uint32_t f = 0; f < kFramesPerTile; ++f) {
      const size_t at = frame_at(i, f);
      put32(t, at, f);
      put32(t, at + 4, tile);
      put32(t, at + 8, f + 1 == kFramesPerTile ? 0x08000000 : 0);
      const size_t begin = f * 992;
      const size_t n = std::min<size_t>(992, image.size() - begin);
      std::memcpy(&t[at + 16], image.data() + begin, n);
      std::memset(&t[at + 1008], 0xFF, 16);
    }
  }
  return t;
}

class SimFixture : public ::testing::Test {
 public:
  // Creates the device from OPTIONS text and opens it through Device::open.
  void open(const std::string& options = "") {
    device.reset();
    auto parsed = kiv_sim::parse_options(options);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    sim = kiv_sim::make_sim_device(std::move(parsed).value());
    auto opened = Device::open("sim:" + options, *sim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    device = std::move(opened).value();
  }

  const kiv_sim::SimRecord& record() const { return sim->record(); }

  void write(uint32_t offset, uint32_t value) {
    ASSERT_TRUE(device->write_config(offset, value).ok());
  }
  uint32_t read(uint32_t offset) {
    auto value = device->read_config(offset);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : 0;
  }

  // The autoloader sequence for a bootloader of `words` words into `tiles` tiles; the first
  // failing wait is returned.
  kiv_driver::DriverResult<void> install(uint32_t tiles, uint32_t words = 256,
                                         bool flush_reads = true) {
    const uint32_t bytes = words * 4;
    const uint32_t w = (words - 1) & 0x3F;
    write(0x2068, 0);
    for (uint32_t k = 0; k < words; ++k) {
      write(0x2070, 0xB0000000 + k);
      if (flush_reads && (k & 31) == 31) read(0x2068);
    }
    write(0x206C, bytes / 1024 * 1024 | 0x2000000);
    write(0x2068, w | 0x100100);
    KIV_TRY_VOID(device->wait_autoloader(2000ms));
    write(0x206C, bytes / 1024 | 0x209C000);
    write(0x2068, (tiles - 1) << 9 | 0x100 | w);
    return device->wait_autoloader(2000ms);
  }

  // What the loader does before the first batch: host exchange enable, the exchange-buffer
  // guard, and slot 0 for the transport.
  void prepare_transport(bool attach = true) {
    write(0x3044, 0x800);
    transport.assign(kTransportBytes, 0);
    if (attach) {
      ASSERT_TRUE(device->attach_buffer(0, transport.data(), transport.size()).ok());
    }
    for (uint32_t i = 0; i < 16; ++i) write(exchange_block(i), i < 8 ? 0x2 : 0x7FFFFFA);
    write(kCcsr, read(kCcsr) & 0xFFFFFBFD);
    read(kCcsr);
  }

  // Copies `bytes` into the transport, zero after them, and hands it over with `mark`.
  kiv_driver::DriverResult<void> submit(const std::vector<uint8_t>& bytes, uint32_t mark = 1) {
    std::memcpy(transport.data(), bytes.data(), bytes.size());
    std::memset(transport.data() + bytes.size(), 0, transport.size() - bytes.size());
    KIV_TRY_VOID(device->set_mark(mark));
    return device->wait_mark(kHostMark, 0, 10000ms);
  }

  std::vector<uint8_t> sentinel() const { return std::vector<uint8_t>(kTransportBytes, 0xFF); }

  std::unique_ptr<SimDevice> sim;
  std::unique_ptr<Device> device;
  std::vector<uint8_t> transport;
};

inline std::string timeout_text(const kiv_driver::DriverResult<void>& result) {
  if (result.ok()) return "ok";
  return result.error().message();
}

inline const std::string kStuckMark = "device timeout: HSP register 0x302c: expected 0, observed 1";

}  // namespace kiv_sim_test
