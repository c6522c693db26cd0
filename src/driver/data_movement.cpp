#include "driver/data_movement.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>

namespace kiv_driver {

using kiv_package::HostCall;
using kiv_package::HostSlice;
using kiv_support::err;

namespace {

constexpr std::string_view kMissingInputPage = "missing input page";
constexpr std::string_view kMissingOutputPage = "missing output page";

// The slice's bytes in the arena. Validation keeps a slice inside its page; a page that has no
// memory in the arena (one the device cannot take, see HostSession::create) has no bytes.
DriverResult<uint8_t*> slice_in_arena(const HostBuffer& arena, const PageMap& pages,
                                      const HostSlice& slice, std::string_view missing) {
  auto page = pages.find(slice.page);
  if (page == pages.end()) return err(DriverError::invalid(std::string(missing)));
  const uint64_t offset = page->second.offset;
  if (offset > arena.size() || slice.page_offset > arena.size() - offset ||
      slice.size > arena.size() - offset - slice.page_offset) {
    return err(DriverError::invalid(fmt::format("host page {} has no memory", slice.page)));
  }
  return arena.data() + offset + slice.page_offset;
}

}  // namespace

DriverResult<uint64_t> data_size(const HostCall& call, std::span<const HostSlice> slices) {
  uint64_t size = 0;
  for (const HostSlice& slice : slices) {
    if (slice.size > UINT64_MAX - slice.file_offset) {
      return err(DriverError::invalid(
          fmt::format("{} has a slice beyond the addressable host data", call.name)));
    }
    size = std::max(size, slice.file_offset + slice.size);
  }
  return size;
}

DriverResult<HostData> zero_image(const HostCall& call, uint64_t size) {
  // Slice file offsets are not bounded by the package checks: an image larger than the
  // machine's memory is refused before anything is allocated.
  auto image = HostData::zeroed(size);
  if (!image) {
    return err(DriverError::invalid(
        fmt::format("{} output of {} bytes cannot be allocated", call.name, size)));
  }
  return std::move(image).value();
}

DriverResult<void> copy_input(HostBuffer& arena, const PageMap& pages, const HostCall& call,
                              std::span<const uint8_t> input) {
  KIV_TRY(uint64_t expected, data_size(call, call.inputs));
  if (input.size() != expected) {
    return err(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  for (const HostSlice& slice : call.inputs)
    KIV_TRY_VOID(copy_input_slice(arena, pages, slice, input));
  return {};
}

DriverResult<void> copy_input_slice(HostBuffer& arena, const PageMap& pages, const HostSlice& slice,
                                    std::span<const uint8_t> input) {
  KIV_TRY(uint8_t * to, slice_in_arena(arena, pages, slice, kMissingInputPage));
  std::memcpy(to, input.data() + slice.file_offset, static_cast<size_t>(slice.size));
  return {};
}

DriverResult<void> poison_output(HostBuffer& arena, const PageMap& pages, const HostCall& call) {
  for (const HostSlice& slice : call.outputs) {
    KIV_TRY(uint8_t * at, slice_in_arena(arena, pages, slice, kMissingOutputPage));
    std::memset(at, kPoisonByte, static_cast<size_t>(slice.size));
  }
  return {};
}

DriverResult<HostData> copy_output(const HostBuffer& arena, const PageMap& pages,
                                   const HostCall& call) {
  KIV_TRY(uint64_t size, data_size(call, call.outputs));
  KIV_TRY(HostData image, zero_image(call, size));
  KIV_TRY_VOID(gather_output(arena, pages, call, image));
  return image;
}

DriverResult<void> gather_output(const HostBuffer& arena, const PageMap& pages,
                                 const HostCall& call, HostData& image) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const HostSlice& slice : call.outputs) {
    KIV_TRY(uint8_t * from, slice_in_arena(arena, pages, slice, kMissingOutputPage));
    std::memcpy(image.data() + slice.file_offset, from, static_cast<size_t>(slice.size));
  }
  return {};
}

DriverResult<void> capture_output_slice(const HostBuffer& arena, const PageMap& pages,
                                        const HostSlice& slice, StreamedOutput& output) {
  KIV_TRY(uint8_t * from, slice_in_arena(arena, pages, slice, kMissingOutputPage));
  if (slice.file_offset > output.bytes.size() ||
      slice.size > output.bytes.size() - slice.file_offset) {
    return err(DriverError::invalid("output slice lies outside the output image"));
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(output.bytes.data() + slice.file_offset, from, static_cast<size_t>(slice.size));
  output.count += 1;
  return {};
}

std::vector<Batch> host_batch_ranges(std::span<const uint32_t> ends, size_t slice_count) {
  std::vector<Batch> batches;
  if (ends.empty()) {
    for (size_t i = 0; i < slice_count; ++i) batches.push_back({i, i + 1});
    return batches;
  }
  size_t begin = 0;
  for (uint32_t end : ends) {
    batches.push_back({begin, end});
    begin = end;
  }
  return batches;
}

// Two ranges [a, b) and [c, d) of one page overlap when a < d and c < b; an empty range counts
// when it lies strictly inside another. Only whether some pair overlaps matters, so the ranges
// are sorted by (page, start, end) and swept once, keeping the largest end seen on the page: a
// range overlaps an earlier one exactly when its start is below that end. (An earlier range
// with the same start sorts first only when it is no longer, so it reaches this range's start
// only if it is not empty; an empty range ends at its start and never reaches a later one.)
bool host_call_reuses_storage(const HostCall& call) {
  struct Range {
    uint32_t page;
    uint64_t start;
    uint64_t end;
    bool operator<(const Range& other) const {
      return std::tie(page, start, end) < std::tie(other.page, other.start, other.end);
    }
  };
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *slices) {
      const uint64_t start = slice.page_offset;
      const uint64_t end =
          slice.size > UINT64_MAX - start ? UINT64_MAX : start + slice.size;  // saturating
      ranges.push_back({slice.page, start, end});
    }
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t reach = 0;  // the largest end so far on the current page
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i == 0 || ranges[i].page != ranges[i - 1].page) {
      reach = ranges[i].end;
      continue;
    }
    if (ranges[i].start < reach) return true;
    reach = std::max(reach, ranges[i].end);
  }
  return false;
}

}  // namespace kiv_driver
