#include "driver/data_movement.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <new>

#include <unistd.h>

namespace kiv_driver {

using kiv_package::HostCall;
using kiv_package::HostSlice;
using kiv_support::err;

namespace {

constexpr std::string_view kMissingInputPage = "missing input page";
constexpr std::string_view kMissingOutputPage = "missing output page";

// The slice's bytes in the arena; validation keeps them inside the page.
DriverResult<uint8_t*> slice_in_arena(const HostBuffer& arena, const PageMap& pages,
                                      const HostSlice& slice, std::string_view missing) {
  auto page = pages.find(slice.page);
  if (page == pages.end()) return err(DriverError::invalid(std::string(missing)));
  return arena.data() + page->second.offset + slice.page_offset;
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

DriverResult<std::vector<uint8_t>> zero_image(const HostCall& call, uint64_t size) {
  // Slice file offsets are not bounded by the package checks: an image larger than the
  // machine's memory is refused before anything is allocated.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const uint64_t memory = pages > 0 && page_size > 0
                              ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                              : UINT64_MAX;
  if (size <= memory) {
    try {
      return std::vector<uint8_t>(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  return err(DriverError::invalid(
      fmt::format("{} output of {} bytes cannot be allocated", call.name, size)));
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

DriverResult<std::vector<uint8_t>> copy_output(const HostBuffer& arena, const PageMap& pages,
                                               const HostCall& call) {
  KIV_TRY(uint64_t size, data_size(call, call.outputs));
  KIV_TRY(std::vector<uint8_t> image, zero_image(call, size));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const HostSlice& slice : call.outputs) {
    KIV_TRY(uint8_t * from, slice_in_arena(arena, pages, slice, kMissingOutputPage));
    std::memcpy(image.data() + slice.file_offset, from, static_cast<size_t>(slice.size));
  }
  return image;
}

DriverResult<void> capture_output_slice(const HostBuffer& arena, const PageMap& pages,
                                        const HostSlice& slice, StreamedOutput& output) {
  KIV_TRY(uint8_t * from, slice_in_arena(arena, pages, slice, kMissingOutputPage));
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

bool host_call_reuses_storage(const HostCall& call) {
  struct Range {
    uint32_t page;
    uint64_t start;
    uint64_t end;
  };
  std::vector<Range> seen;
  auto overlaps = [&](const HostSlice& slice) {
    const uint64_t start = slice.page_offset;
    const uint64_t end =
        slice.size > UINT64_MAX - start ? UINT64_MAX : start + slice.size;  // saturating
    for (const Range& earlier : seen) {
      if (earlier.page == slice.page && start < earlier.end && earlier.start < end) return true;
    }
    seen.push_back({slice.page, start, end});
    return false;
  };
  for (const HostSlice& slice : call.inputs) {
    if (overlaps(slice)) return true;
  }
  for (const HostSlice& slice : call.outputs) {
    if (overlaps(slice)) return true;
  }
  return false;
}

}  // namespace kiv_driver
