// Moving a host call's data between the flat host-side block and the session's pages. Each
// HostSlice maps [file_offset, file_offset + size) of the block to [page_offset, page_offset +
// size) of one page; in the arena a slice starts at its page's offset plus its page_offset.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/device.h"
#include "driver/host_buffer.h"
#include "package/application.h"
#include "support/large_buffer.h"

namespace kiv_driver {

using PageMap = std::unordered_map<uint32_t, HostPageRange>;

inline constexpr uint8_t kPoisonByte = 0xA5;

// A half-open range of positions in a call's inputs or outputs.
struct Batch {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const Batch&) const = default;
};

// A call's host-side data: an input as read, an output image as gathered.
using HostData = kiv_support::LargeBuffer;

// An output image being filled slice by slice, and how many slices it has taken.
struct StreamedOutput {
  HostData bytes;
  size_t count = 0;
};

// The largest file_offset + size over the slices (0 for none); fails when a slice's end does
// not fit in 64 bits.
DriverResult<uint64_t> data_size(const kiv_package::HostCall& call,
                                 std::span<const kiv_package::HostSlice> slices);

DriverResult<void> copy_input(HostBuffer& arena, const PageMap& pages,
                              const kiv_package::HostCall& call, std::span<const uint8_t> input);
DriverResult<void> copy_input_slice(HostBuffer& arena, const PageMap& pages,
                                    const kiv_package::HostSlice& slice,
                                    std::span<const uint8_t> input);
DriverResult<void> poison_output(HostBuffer& arena, const PageMap& pages,
                                 const kiv_package::HostCall& call);
DriverResult<HostData> copy_output(const HostBuffer& arena, const PageMap& pages,
                                   const kiv_package::HostCall& call);
// copy_output into an image already made for the call by zero_image (all zero where no output
// slice lies).
DriverResult<void> gather_output(const HostBuffer& arena, const PageMap& pages,
                                 const kiv_package::HostCall& call, HostData& image);
DriverResult<void> capture_output_slice(const HostBuffer& arena, const PageMap& pages,
                                        const kiv_package::HostSlice& slice,
                                        StreamedOutput& output);

// Each batch-end closes a batch; with no ends every slice is a batch of its own.
std::vector<Batch> host_batch_ranges(std::span<const uint32_t> ends, size_t slice_count);

// True when two of the call's slices (inputs, then outputs) use overlapping bytes of one page.
bool host_call_reuses_storage(const kiv_package::HostCall& call);

// A zero image of `size` bytes; a size this process cannot hold is an error, not an abort.
DriverResult<HostData> zero_image(const kiv_package::HostCall& call, uint64_t size);

}  // namespace kiv_driver
