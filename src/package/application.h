// The checked in-memory application package. An Application with content comes only from
// Application::read, which decodes every blob, validates the content and compares the build
// digest; consumers (inspection, the loader, host exchange) only read it afterwards.
//
// Blob bytes are views: a raw blob points into the package bytes read from the file, a
// Zstandard blob into one arena of decoded output. Each Blob shares ownership of the storage it
// points into, so Applications and Blobs copy and move freely and never dangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "package/package_error.h"
#include "support/owned_fd.h"
#include "support/progress.h"
#include "support/result.h"
#include "support/sha256.h"

namespace kiv_package {

// Compatibility constants: a package must carry exactly these in its root.
inline constexpr uint32_t kSchemaVersion = 2;
inline constexpr std::string_view kTarget = "kiv21";
inline constexpr uint32_t kTileMemoryBase = 0x4C000;
inline constexpr uint32_t kTileMemorySize = 0x9C000;
inline constexpr uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;  // exclusive

using Digest = kiv_support::Digest;

struct Blob {
  Digest digest{};                      // SHA-256 of `bytes`
  std::span<const uint8_t> bytes;       // decoded content
  std::shared_ptr<const void> storage;  // keeps `bytes` alive

  // A blob owning a copy of `bytes`, with its digest computed.
  static Blob from_bytes(std::vector<uint8_t> bytes);
};

struct Segment {
  uint32_t address = 0;
  uint32_t memory_size = 0;
  size_t blob = 0;  // index into Application::blobs
  uint64_t blob_offset = 0;
  uint32_t file_size = 0;
  uint32_t flags = 0;
};

struct TileImage {
  uint32_t physical_tile = 0;
  uint32_t entry_point = 0;
  uint32_t command_address = 0;
  uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
};

struct RegionSlice {
  uint32_t tile = 0;
  uint32_t tile_address = 0;
  uint64_t file_offset = 0;
  uint64_t size = 0;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<uint32_t> shape;
  std::vector<RegionSlice> slices;
};

struct HostPage {
  uint32_t index = 0;
  uint64_t size = 0;
};

struct HostSlice {
  uint32_t page = 0;
  uint64_t page_offset = 0;
  uint64_t file_offset = 0;
  uint64_t size = 0;
};

struct HostCall {
  std::string name;
  uint32_t command = 0;
  uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  uint32_t invocations = 1;
  std::vector<uint32_t> input_batch_ends;
  std::vector<uint32_t> output_batch_ends;
};

struct HostExchange {
  uint32_t startup_mark = 0;
  uint32_t command_page = 0;
  uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<uint32_t> attach_order;
  std::vector<HostCall> calls;
};

struct EntryPoint {
  std::string name;
  uint32_t command = 0;
  uint32_t external_syncs = 0;
};

struct DeviceConfigWrite {
  uint32_t offset = 0;
  uint32_t value = 0;
};

struct DigestHash {
  size_t operator()(const Digest& digest) const;
};

class Application {
 public:
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::unordered_map<Digest, size_t, DigestHash> blob_indices;

  // Reads one package message from `fd`, which it closes when done. Reads exactly the message's
  // bytes (pipes work), decodes and checks every blob, converts, validates and compares the
  // build digest. Each blob decoded and checked is reported to `progress`.
  static kiv_support::Result<Application, PackageError> read(
      kiv_support::OwnedFd fd, kiv_support::Progress& progress = kiv_support::no_progress());

  // Structural checks that let the loader and host exchange index and copy without further
  // checks. Every failure is Invalid.
  kiv_support::Result<void, PackageError> validate() const;

  // SHA-256 over the canonical stream of the decoded content.
  Digest build_digest() const;

  // Where a tile image's bytes come from: its load base and length, and each segment's file
  // bytes with their position in the image (everything else is zero). `pieces` is reused.
  struct ImagePiece {
    size_t offset;
    std::span<const uint8_t> bytes;
  };
  struct ImageLayout {
    uint32_t base = 0;
    uint64_t length = 0;
    std::vector<ImagePiece> pieces;
  };
  kiv_support::Result<void, PackageError> tile_image_layout(uint32_t physical_tile,
                                                            ImageLayout& layout) const;

  // The contiguous memory image of one tile, from its lowest segment address to its highest
  // segment end; bytes no segment supplies are zero.
  kiv_support::Result<std::vector<uint8_t>, PackageError> tile_image(uint32_t physical_tile) const;
  // The same into `image`, reusing its capacity (the loader builds many images in a row).
  kiv_support::Result<void, PackageError> tile_image(uint32_t physical_tile,
                                                     std::vector<uint8_t>& image) const;

  // Appends a blob that owns `bytes` and records it in blob_indices; returns its index.
  // For building Applications in code (tests, fixtures).
  size_t add_blob(std::vector<uint8_t> bytes);
};

// Checks one batch-end list of `call`: empty, or strictly increasing cumulative ends above 0
// that finish exactly at `slice_count`. `direction` ("input" or "output") names it in messages.
kiv_support::Result<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                                 std::string_view direction,
                                                                 std::span<const uint32_t> ends,
                                                                 size_t slice_count);

}  // namespace kiv_package
