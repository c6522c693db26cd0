// Writes application packages from an in-memory Application through the generated Cap'n Proto
// builders: a valid package with correct blob and build digests by default, or one that breaks a
// chosen rule (stored digests, codec values, header fields, segment layout). Rules about the
// content itself (validation) are broken by writing an Application that breaks them: the build
// digest is always computed from the model as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/application.h"

namespace kiv_fixtures {

// How one blob is stored.
struct BlobStorage {
  uint16_t codec = 0;  // 0 raw, 1 Zstandard; any other value is written as it is (with raw data)
  std::optional<uint64_t> uncompressed_size;  // default: the decoded length
  bool omit_content_size = false;             // Zstandard frames without declared content size
  // Non-zero, with omit_content_size: every frame header declares a window of 2^window_log bytes
  // (as `zstd --long=31` writes from a pipe), whatever window the data was compressed with.
  unsigned window_log = 0;
  size_t frames = 1;                           // Zstandard: the content split over this many frames
  std::optional<std::vector<uint8_t>> sha256;  // stored instead of the true digest
  std::optional<std::vector<uint8_t>> data;    // stored instead of the encoded content
};

struct PackageOptions {
  std::vector<BlobStorage> blobs;  // by blob index; blobs without an entry are stored raw
  uint32_t schema_version = kiv_package::kSchemaVersion;
  std::string target = std::string(kiv_package::kTarget);
  uint32_t tile_memory_base = kiv_package::kTileMemoryBase;
  uint32_t tile_memory_size = kiv_package::kTileMemorySize;
  std::optional<std::vector<uint8_t>> build_digest;  // stored instead of the true digest
  bool omit_build_digest = false;
  bool null_host_exchange = false;  // leave the pointer null (for a default HostExchange)
  // Non-zero: the builder allocates segments of this many words, giving a multi-segment message.
  uint32_t segment_words = 0;
};

std::vector<uint8_t> write_package(const kiv_package::Application& app,
                                   const PackageOptions& options = {});

// Zstandard frames of `bytes`: `frames` frames (at least one), with or without content sizes;
// frames without a content size declare a window of 2^window_log bytes when it is non-zero.
std::vector<uint8_t> zstd_frames(const std::vector<uint8_t>& bytes, size_t frames = 1,
                                 bool content_size = true, unsigned window_log = 0);

}  // namespace kiv_fixtures
