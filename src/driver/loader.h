// Loader: puts an application's tile images onto the device. The hardware autoloader first
// copies a small secondary bootloader into every tile; the host then feeds the tile images to
// that bootloader through one registered transport buffer, 64 tiles per batch, handing each batch
// over with the host mark. An all-0xFF sentinel batch and a final mark start the application.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver/device.h"
#include "package/application.h"
#include "support/progress.h"

namespace kiv_driver {

// The bootloader runs from the start of tile memory.
inline constexpr uint32_t kBootloaderAddress = kiv_package::kTileMemoryBase;
inline constexpr size_t kMaxBootloaderBytes = 4096;
inline constexpr uint32_t kSecondaryLoaderAddress = 0x4C010;
inline constexpr size_t kTilesPerBatch = 64;
inline constexpr size_t kMaxTiles = 2048;
inline constexpr uint64_t kTransportSize = 0x2842000;
inline constexpr size_t kFirstFrameOffset = 0x1000;
inline constexpr size_t kMinImageBytes = 0x4134;
inline constexpr size_t kFramePayload = 992;
inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kMaxFrames = 643;
inline constexpr uint32_t kLastFrameFlag = 0x08000000;

class Loader {
 public:
  // Takes the bootloader from the ELF file's PT_LOAD segment at 0x4C000, zero-extended to a
  // multiple of 1024 bytes.
  static DriverResult<Loader> create(const Device& device, std::span<const uint8_t> elf_bytes);

  // Streams the bootloader through the autoloader into `tile_count` tiles.
  DriverResult<void> install_bootloader(uint32_t tile_count) const;

  // Loads every tile image, then the execute sentinel and the final mark (0: the batch count).
  // Each tile batch the device has taken is reported to `progress`.
  DriverResult<void> load(const kiv_package::Application& application, uint32_t final_mark,
                          kiv_support::Progress& progress = kiv_support::no_progress()) const;

  std::span<const uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<uint8_t> bootloader)
      : device_(device), bootloader_(std::move(bootloader)) {}

  DeviceRef device_;
  std::vector<uint8_t> bootloader_;
};

// Frames of 1024 bytes carrying 992 image bytes each: frame number, tile, last-frame flag, zero,
// payload, 16 bytes of 0xFF.
DriverResult<std::vector<uint8_t>> frame_tile(uint32_t physical_tile,
                                              std::span<const uint8_t> image);
inline size_t frame_count(size_t image_bytes) {
  return (image_bytes + kFramePayload - 1) / kFramePayload;
}

}  // namespace kiv_driver
