// Host side of an application load: 2048 tiles of the largest image the secondary loader takes
// (643 frames), onto the simulated device with its frame checks off, beside the floor of the
// same data movement done once: zero the transport per batch and copy every framed byte into it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/device.h"
#include "driver/host_buffer.h"
#include "driver/loader.h"
#include "sim/sim_device.h"
#include "tools/device_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
// 2048 tiles, processed as 32 batches of 64 in the floor below.
constexpr uint32_t kTiles = 2048;
// 643 × 992 = 637,856 bytes, one image that every tile shares.
constexpr uint32_t kImageBytes = 643 * 992;

// Builds one blob and points every tile's single segment at all of it, from offset 0, placed at
// 0x4C010. The bytes follow i * 31 + 7, truncated to 8 bits, so the image is not all zeros.
kiv_package::Application largest_application() {
  kiv_package::Application app;
  std::vector<uint8_t> image(kImageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  const size_t blob = app.add_blob(std::move(image));
  for (uint32_t t = 0; t < kTiles; ++t) {
    kiv_package::TileImage tile;
    tile.physical_tile = t;
    tile.segments.push_back({0x4C010, kImageBytes, blob, 0, kImageBytes, 0});
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh simulated device and loader are made on each call, outside the timed window, so only
// `load` is measured. A failed load ends the process with status 1.
double load_once(const kiv_package::Application& app, const std::vector<uint8_t>& bootloader) {
  auto sim = kiv_sim::make_sim_device(kiv_sim::parse_options("checks=off").value());
  auto device = kiv_driver::Device::open("sim:", *sim);
  auto loader = kiv_driver::Loader::create(**device, bootloader);
  const auto start = Clock::now();
  auto loaded = loader->load(app, 0);
  const double elapsed = seconds_since(start);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().message().c_str());
    std::exit(1);
  }
  return elapsed;
}

// Moves the same bytes as a load of all tiles: 2048 / 64 = 32 batches. Each batch zeroes the whole
// transport, then copies 64 framed tiles back to back from kFirstFrameOffset.
double floor_once(const std::vector<uint8_t>& framed_tile) {
  auto transport = kiv_driver::HostBuffer::create(kiv_driver::kTransportSize);
  const auto start = Clock::now();
  for (uint32_t batch = 0; batch < kTiles / 64; ++batch) {
    std::memset(transport->data(), 0, transport->size());
    size_t position = kiv_driver::kFirstFrameOffset;
    for (int i = 0; i < 64; ++i) {
      std::memcpy(transport->data() + position, framed_tile.data(), framed_tile.size());
      position += framed_tile.size();
    }
  }
  return seconds_since(start);
}

// After sorting, takes the element at size / 2. For the five runs here that is index 2, the true
// middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const kiv_package::Application app = largest_application();
  const std::vector<uint8_t> bootloader = kiv_fixtures::bootloader_elf();
  // Tile 0 is framed once and stands in for every tile in the floor, since all tiles carry the
  // same image.
  const std::vector<uint8_t> framed_tile = kiv_driver::frame_tile(0, *app.tile_image(0)).value();
  std::vector<double> loads, floors;
  // The floor and the load alternate within each run. Each printed figure is the median of five.
  for (int run = 0; run < 5; ++run) {
    floors.push_back(floor_once(framed_tile));
    loads.push_back(load_once(app, bootloader));
  }
  const double load = median(loads), floor = median(floors);
  std::printf("tiles=%u frames_per_tile=643 framed_bytes=%zu\n", kTiles,
              static_cast<size_t>(kTiles) * framed_tile.size());
  std::printf("load (host side, sim checks off): %.3f s\n", load);
  std::printf("floor (zero transport per batch + memcpy of framed bytes): %.3f s\n", floor);
  // A ratio above 1 means the load costs that many times the bare data movement.
  std::printf("ratio: %.2fx\n", load / floor);
  return 0;
}
