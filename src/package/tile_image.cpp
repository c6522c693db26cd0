// Rebuilds one tile's contiguous memory image from its segments, which point into shared,
// de-duplicated blobs. Validation has already excluded overlaps, so the copy order does not
// matter. On an Application that was never validated every segment is still checked against
// tile memory and its blob before anything is allocated or copied.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "package/application.h"
#include "support/log.h"
#include "support/text.h"

namespace kiv_package {

using kiv_support::err;
namespace log = kiv_support::log;

// Searches for the first tile with this physical number and takes the lowest segment address as
// base and the furthest segment end minus base as length. It then records, for each segment with
// file bytes, its offset from base and a view into its blob. Every segment is bounds-checked
// before `layout` is touched, so on failure `layout` keeps its old contents.
kiv_support::Result<void, PackageError> Application::tile_image_layout(uint32_t physical_tile,
                                                                       ImageLayout& layout) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& t) {
    return t.physical_tile == physical_tile;
  });
  if (tile == tiles.end())
    return err(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return err(PackageError::invalid("tile has no loadable segments"));

  // Starting at UINT64_MAX lets the first address always replace it; the check above guarantees at
  // least one segment.
  uint64_t base = UINT64_MAX;
  for (const Segment& s : tile->segments) base = std::min<uint64_t>(base, s.address);
  uint64_t length = 0;
  for (const Segment& s : tile->segments) {
    const uint64_t end = uint64_t{s.address} + s.memory_size;
    // The offset is checked first so the subtraction cannot wrap; for example, a 100-byte blob
    // with offset 40 admits file_size up to 60.
    const bool in_blob = s.blob < blobs.size() && s.blob_offset <= blobs[s.blob].bytes.size() &&
                         s.file_size <= blobs[s.blob].bytes.size() - s.blob_offset;
    if (s.address < kTileMemoryBase || end > kTileMemoryEnd || s.file_size > s.memory_size ||
        !in_blob)
      return err(PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
    // end is at least address, which is at least base, so end - base cannot wrap; segments at
    // 0x1000 (size 0x100) and 0x1800 (size 0x80) give length 0x880.
    length = std::max(length, end - base);
  }

  KIV_LOG_EVENT(log::Level::Trace, "kiv_package", "reconstructing tile image",
                log::u("physical_tile", physical_tile),
                log::shown("load_base", kiv_support::hex(base)), log::u("image_bytes", length));
  layout.base = static_cast<uint32_t>(base);
  layout.length = length;
  layout.pieces.clear();
  for (const Segment& s : tile->segments) {
    // A segment with no file bytes adds no piece, so its range stays zero in the image.
    if (s.file_size == 0) continue;
    layout.pieces.push_back({static_cast<size_t>(s.address - base),
                             blobs[s.blob].bytes.subspan(s.blob_offset, s.file_size)});
  }
  return {};
}

// Zero-fills `image` over the full layout length and copies each piece at its offset, so gaps and
// the tails of segments whose memory_size exceeds file_size stay zero. On failure `image` is not
// modified.
kiv_support::Result<void, PackageError> Application::tile_image(uint32_t physical_tile,
                                                                std::vector<uint8_t>& image) const {
  ImageLayout layout;
  KIV_TRY_VOID(tile_image_layout(physical_tile, layout));
  image.assign(layout.length, 0);
  for (const ImagePiece& piece : layout.pieces) {
    std::memcpy(image.data() + piece.offset, piece.bytes.data(), piece.bytes.size());
  }
  return {};
}

// Same result and errors, returned as a new vector.
kiv_support::Result<std::vector<uint8_t>, PackageError> Application::tile_image(
    uint32_t physical_tile) const {
  std::vector<uint8_t> image;
  KIV_TRY_VOID(tile_image(physical_tile, image));
  return image;
}

}  // namespace kiv_package
