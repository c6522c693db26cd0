// Structural validation of an Application. The rules run in a fixed order and the first broken
// rule decides the message, so that a package with several faults always reports the same one.
// Every sum of values taken from the file is computed in 64 bits (or checked for overflow there)
// before it is compared.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "package/application.h"

namespace kiv_package {

using kiv_support::err;
using Check = kiv_support::Result<void, PackageError>;

namespace {

// Kept in 64 bits so that 32-bit address sums computed in 64 bits can be compared with it without
// wrapping.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

PackageError invalid(std::string text) {
  return PackageError::invalid(std::move(text));
}

// a + b <= limit, where an overflowing sum exceeds every limit.
bool sum_within(uint64_t a, uint64_t b, uint64_t limit) {
  // `a` is checked first so `limit - a` cannot wrap; for example, a = 10, b = UINT64_MAX, limit =
  // 100 fails instead of wrapping.
  return a <= limit && b <= limit - a;
}

Check check_config_writes(const Application& app) {
  std::unordered_set<uint32_t> seen;
  for (const DeviceConfigWrite& write : app.device_config_writes) {
    // Offsets must be multiples of 4 and distinct: a lone write at 0x12 fails, and so do two
    // writes at 0x10.
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second)
      return err(invalid("unaligned or duplicate device configuration write"));
  }
  return {};
}

Check check_segments(const Application& app, const TileImage& tile) {
  for (const Segment& s : tile.segments) {
    const uint64_t end = uint64_t{s.address} + s.memory_size;
    // Tested before the tile-memory bound so that an end past 32 bits gets its own message.
    if (end > kU32Max) return err(invalid("segment address overflow"));
    // sum_within keeps blob_offset + file_size from wrapping past the blob size.
    const bool blob_ok = s.blob < app.blobs.size() &&
                         sum_within(s.blob_offset, s.file_size, app.blobs[s.blob].bytes.size());
    if (s.address < kTileMemoryBase || end > kTileMemoryEnd || s.file_size > s.memory_size ||
        !blob_ok)
      return err(invalid(fmt::format("invalid segment on tile {}", tile.physical_tile)));
  }
  return {};
}

Check check_overlaps(const TileImage& tile) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(tile.segments.size());
  // Zero-sized segments occupy no memory and are skipped; every other range is half-open [address,
  // end).
  for (const Segment& s : tile.segments)
    if (s.memory_size != 0) ranges.emplace_back(s.address, uint64_t{s.address} + s.memory_size);
  // After sorting by start, comparing each range with its predecessor is enough: [0x100,0x200) and
  // [0x180,0x280) fail because 0x180 < 0x200, while ranges that only touch at 0x200 pass.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    const auto& [a_start, a_end] = ranges[i - 1];
    const auto& [b_start, b_end] = ranges[i];
    if (b_start < a_end)
      return err(
          invalid(fmt::format("overlapping segments on tile {}: {:#x}..{:#x} and {:#x}..{:#x}",
                              tile.physical_tile, a_start, a_end, b_start, b_end)));
  }
  return {};
}

Check check_bindings(const Application& app) {
  std::unordered_set<uint32_t> physical_tiles;
  for (const TileImage& tile : app.tiles) physical_tiles.insert(tile.physical_tile);

  std::unordered_set<std::string_view> names;
  // The name set spans inputs, outputs and weights, so a name may appear only once across all
  // three lists. The views point into the Application's own strings, which outlive the set.
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second)
        return err(invalid(fmt::format("empty or duplicate binding {}", binding.name)));
      for (const RegionSlice& slice : binding.slices) {
        // Refusing sizes above 32 bits first gives this case its own message and keeps
        // tile_address + size well inside 64 bits.
        if (slice.size > kU32Max)
          return err(invalid(fmt::format("binding {} slice is too large", binding.name)));
        const uint64_t end = uint64_t{slice.tile_address} + slice.size;
        if (end > kU32Max) return err(invalid("binding address overflow"));
        // A slice must name a tile present in tiles and lie within tile memory; it is not compared
        // against that tile's segments.
        if (!physical_tiles.contains(slice.tile) || slice.tile_address < kTileMemoryBase ||
            end > kTileMemoryEnd)
          return err(
              invalid(fmt::format("binding {} references invalid tile memory", binding.name)));
      }
    }
  }
  return {};
}

Check check_slices(const HostCall& call, const std::vector<HostSlice>& slices,
                   const std::unordered_map<uint32_t, uint64_t>& page_sizes) {
  for (const HostSlice& slice : slices) {
    // page_sizes maps page index to page size, built by check_host_exchange from the page table.
    const auto page = page_sizes.find(slice.page);
    if (page == page_sizes.end())
      return err(invalid(fmt::format("host call {} references missing page", call.name)));
    if (!sum_within(slice.page_offset, slice.size, page->second))
      return err(invalid(fmt::format("host call {} exceeds page bounds", call.name)));
  }
  return {};
}

Check check_host_exchange(const HostExchange& exchange) {
  std::unordered_map<uint32_t, uint64_t> page_sizes;
  // Repeated page indices invalidate the table. attach_order may only name listed pages, but it
  // may repeat or omit them.
  for (const HostPage& page : exchange.pages)
    if (!page_sizes.emplace(page.index, page.size).second)
      return err(invalid("invalid host page table"));
  for (uint32_t index : exchange.attach_order)
    if (!page_sizes.contains(index)) return err(invalid("invalid host page table"));

  // The 4-byte command word at command_offset must fit in the command page, but this is required
  // only when there is at least one call.
  if (!exchange.calls.empty()) {
    const auto page = page_sizes.find(exchange.command_page);
    if (page == page_sizes.end() || !sum_within(exchange.command_offset, 4, page->second))
      return err(invalid("invalid host startup protocol"));
  }

  // For each call, the order is fixed: invocations, input and output batch ends, then input and
  // output slices against the page table.
  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0)
      return err(invalid(fmt::format("host call {} has no invocations", call.name)));
    KIV_TRY_VOID(
        validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
    KIV_TRY_VOID(
        validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
    KIV_TRY_VOID(check_slices(call, call.inputs, page_sizes));
    KIV_TRY_VOID(check_slices(call, call.outputs, page_sizes));
  }
  return {};
}

}  // namespace

// Ends must rise strictly, never exceed slice_count, and finish at slice_count; an empty list
// passes. With 5 slices, {2,5} passes, {2,4} covers only 4 of 5, and {3,3} fails at the second 3.
Check validate_host_batch_ends(const HostCall& call, std::string_view direction,
                               std::span<const uint32_t> ends, size_t slice_count) {
  if (ends.empty()) return {};
  uint64_t previous = 0;
  for (uint32_t end : ends) {
    if (end <= previous || end > slice_count)
      return err(invalid(
          fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end)));
    previous = end;
  }
  if (previous != slice_count)
    return err(invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name,
                                   direction, previous, slice_count)));
  return {};
}

// check_segments runs before check_overlaps for each tile, so the overlap ranges are built only
// from ends already known to lie within tile memory.
Check Application::validate() const {
  if (tiles.empty()) return err(invalid("application has no tiles"));
  KIV_TRY_VOID(check_config_writes(*this));
  std::unordered_set<uint32_t> seen_tiles;
  for (const TileImage& tile : tiles) {
    if (!seen_tiles.insert(tile.physical_tile).second)
      return err(invalid(fmt::format("duplicate physical tile {}", tile.physical_tile)));
    KIV_TRY_VOID(check_segments(*this, tile));
    KIV_TRY_VOID(check_overlaps(tile));
  }
  KIV_TRY_VOID(check_bindings(*this));
  return check_host_exchange(host_exchange);
}

}  // namespace kiv_package
