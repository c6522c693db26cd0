/*
 * Builds a loadable Application for device tests and serialises it with write_package. All tiles
 * share one patterned content blob and each tile's single segment takes its own slice of it. The
 * host-exchange table holds two calls, an ordinary one and a streaming one whose slices reuse the
 * same page ranges. One entry point and one device configuration write are added.
 */
#include "tools/device_packages.h"

#include "tools/package_writer.h"

namespace kiv_fixtures {

using kiv_package::HostCall;
using kiv_package::HostSlice;

kiv_package::Application loadable_application(uint32_t tiles, uint32_t image_bytes) {
  kiv_package::Application app;
  app.compiler_version = "kiv-fixture 1";
  std::vector<uint8_t> content(static_cast<size_t>(tiles) * image_bytes);
  // The i / 253 term breaks the period of i * 7, so no 256-byte tile image repeats another: byte
  // 253 is (1771 + 1) mod 256 = 236.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 253);
  const size_t blob = app.add_blob(std::move(content));
  for (uint32_t t = 0; t < tiles; ++t) {
    kiv_package::TileImage tile;
    tile.physical_tile = t;
    tile.entry_point = 0x4C010;
    // The fourth field is t * image_bytes (512 for tile 2 of 256-byte images), so the shared blob
    // gives each tile a different part of it.
    tile.segments.push_back(
        {0x4C010, image_bytes, blob, static_cast<uint64_t>(t) * image_bytes, image_bytes, 5});
    app.tiles.push_back(std::move(tile));
  }

  kiv_package::HostExchange& hx = app.host_exchange;
  hx.startup_mark = 7;
  hx.command_page = 0;
  hx.command_offset = 8;
  hx.pages = {{0, 4096}, {1, 256}, {2, 256}, {3, 64}};
  hx.attach_order = {0, 1, 2, 3};

  HostCall scale;
  scale.name = "scale";
  scale.command = 1;
  scale.phases = 2;
  scale.inputs = {HostSlice{1, 0, 0, 16}, HostSlice{1, 32, 16, 16}};
  // The second output slice starts at data byte 40, not 32, to leave a gap that no slice covers.
  scale.outputs = {HostSlice{2, 0, 0, 32}, HostSlice{2, 64, 40, 8}};
  hx.calls.push_back(scale);

  HostCall stream;
  stream.name = "stream";
  stream.command = 2;
  stream.phases = 11;
  stream.inputs = {HostSlice{3, 0, 0, 16}, HostSlice{3, 0, 16, 16}, HostSlice{3, 0, 32, 16}};
  stream.outputs = {HostSlice{3, 16, 0, 16}, HostSlice{3, 16, 16, 16}};
  stream.output_batch_ends = {1, 2};
  hx.calls.push_back(stream);

  app.entry_points.push_back({"main", 1, 0});
  app.device_config_writes.push_back({0x4000, 0x1});
  return app;
}

std::vector<uint8_t> loadable_package(uint32_t tiles, uint32_t image_bytes) {
  return write_package(loadable_application(tiles, image_bytes));
}

}  // namespace kiv_fixtures
