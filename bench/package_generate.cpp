// Writes the package of the package-inspect benchmark: 2048 tiles with 2 to 4 segments each,
// drawing on 64 shared blobs of 8 MiB (512 MiB decoded), every other blob stored as Zstandard
// at about 3:1.
#include <cstdio>
#include <random>

#include "support/file.h"
#include "tools/package_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: package_generate OUT\n");
    return 2;
  }
  constexpr size_t kBlobs = 64;
  constexpr size_t kBlobBytes = 8u << 20;
  std::mt19937_64 random(42);
  kiv_package::Application app;
  app.compiler_version = "bench 1";
  kiv_fixtures::PackageOptions options;
  for (size_t b = 0; b < kBlobs; ++b) {
    // A third of each 3 KiB run is fresh random bytes, the rest repeats it: about 3:1.
    std::vector<uint8_t> bytes(kBlobBytes);
    for (size_t at = 0; at < bytes.size(); at += 3072) {
      for (size_t i = 0; i < 1024 && at + i < bytes.size(); ++i) {
        bytes[at + i] = static_cast<uint8_t>(random());
      }
      for (size_t i = 1024; i < 3072 && at + i < bytes.size(); ++i) {
        bytes[at + i] = bytes[at + i - 1024];
      }
    }
    app.add_blob(std::move(bytes));
    options.blobs.emplace_back().codec = b % 2 == 1 ? 1 : 0;
  }
  for (uint32_t t = 0; t < 2048; ++t) {
    kiv_package::TileImage tile;
    tile.physical_tile = t;
    tile.entry_point = 0x4C010;
    const uint32_t segments = 2 + static_cast<uint32_t>(random() % 3);
    uint32_t address = 0x4C010;
    for (uint32_t s = 0; s < segments; ++s) {
      const uint32_t size = 0x4000 + static_cast<uint32_t>(random() % 0x8000);
      const size_t blob = random() % kBlobs;
      const uint64_t offset = random() % (kBlobBytes - size);
      tile.segments.push_back({address, size, blob, offset, size, 5});
      address += size + 0x100;
    }
    app.tiles.push_back(std::move(tile));
  }
  auto written = kiv_support::write_file(argv[1], kiv_fixtures::write_package(app, options));
  if (!written.ok()) {
    std::fprintf(stderr, "package_generate: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
