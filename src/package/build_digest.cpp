// The build digest: SHA-256 over a canonical stream of the decoded content, so that it does not
// depend on message layout, compression or segment order. Whatever writes packages produces the
// same stream. Fields are fed little-endian; counts and text lengths as 64-bit values; tags as
// bare ASCII. The small fields are gathered in a buffer so that libcrypto sees a few large
// updates rather than one call per 4-byte field.
#include <array>
#include <cstring>

#include "package/application.h"

namespace kiv_package {

namespace {

// Collects fields in a 4096-byte buffer and passes it to Sha256 only when the buffer is full or at
// finish. SHA-256 of a concatenation does not depend on how the bytes are split into updates, so
// buffering never changes the digest.
class HashStream {
 public:
  void bytes(const void* data, size_t size) {
    // A write that does not fit flushes first. One larger than the whole buffer then goes to the
    // hash directly, after the flushed bytes, so stream order holds. Example: with 4090 bytes
    // used, an 8-byte write flushes the 4090 bytes, then the 8 are buffered.
    if (size > buffer_.size() - used_) {
      flush();
      if (size > buffer_.size()) {
        hash_.update(std::span(static_cast<const uint8_t*>(data), size));
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
  }
  void u32(uint32_t v) {
    // Shifts rather than copying memory, so the bytes are little-endian whatever the host's byte
    // order.
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    bytes(le, sizeof le);
  }
  void u64(uint64_t v) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = uint8_t(v >> (8 * i));
    bytes(le, sizeof le);
  }
  void tag(std::string_view text) { bytes(text.data(), text.size()); }
  Digest finish() {
    flush();
    return hash_.finish();
  }

 private:
  void flush() {
    hash_.update(std::span<const uint8_t>(buffer_.data(), used_));
    used_ = 0;
  }
  kiv_support::Sha256 hash_;
  std::array<uint8_t, 4096> buffer_;
  size_t used_ = 0;
};

// Counts are fed as 64-bit values, so the stream is the same whatever the width of size_t.
void hash_len(HashStream& hash, size_t length) {
  hash.u64(length);
}

// The length goes before the text to keep adjacent strings apart: "ab","c" and "a","bc" feed
// different streams.
void hash_string(HashStream& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.tag(value);
}

void hash_u32_list(HashStream& hash, const std::vector<uint32_t>& values) {
  hash_len(hash, values.size());
  for (uint32_t v : values) hash.u32(v);
}

void hash_host_slices(HashStream& hash, const std::vector<HostSlice>& slices) {
  hash_len(hash, slices.size());
  for (const HostSlice& s : slices) {
    hash.u32(s.page);
    hash.u64(s.page_offset);
    hash.u64(s.file_offset);
    hash.u64(s.size);
  }
}

void hash_bindings(HashStream& hash, const std::vector<Binding>& bindings) {
  hash_len(hash, bindings.size());
  for (const Binding& b : bindings) {
    hash_string(hash, b.name);
    hash_string(hash, b.dtype);
    hash_u32_list(hash, b.shape);
    hash_len(hash, b.slices.size());
    for (const RegionSlice& s : b.slices) {
      hash.u32(s.tile);
      hash.u32(s.tile_address);
      hash.u64(s.file_offset);
      hash.u64(s.size);
    }
  }
}

void hash_host_exchange(HashStream& hash, const HostExchange& exchange) {
  hash.u32(exchange.startup_mark);
  hash.u32(exchange.command_page);
  hash.u64(exchange.command_offset);
  hash_len(hash, exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    hash.u32(page.index);
    hash.u64(page.size);
  }
  hash_u32_list(hash, exchange.attach_order);
  hash_len(hash, exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    hash_string(hash, call.name);
    hash.u32(call.command);
    hash.u32(call.phases);
    hash.u32(call.invocations);
    hash_host_slices(hash, call.inputs);
    hash_host_slices(hash, call.outputs);
    // Batch ends came later; packages without them keep the digest they always had.
    if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
      // The tag and both lists, even an empty one, go in whenever either list has entries.
      hash.tag("host-batches");
      hash_u32_list(hash, call.input_batch_ends);
      hash_u32_list(hash, call.output_batch_ends);
    }
  }
}

}  // namespace

// Fields are fed in a fixed order, starting with the compatibility constants, so a change to any
// of them changes every digest.
Digest Application::build_digest() const {
  HashStream hash;
  hash.u32(kSchemaVersion);
  hash_string(hash, kTarget);
  hash.u32(kTileMemoryBase);
  hash.u32(kTileMemorySize);
  hash_string(hash, compiler_version);

  hash_len(hash, blobs.size());
  // Each blob contributes its digest, not its bytes: decoded content is covered, while compression
  // and message layout are not.
  for (const Blob& blob : blobs) hash.bytes(blob.digest.data(), blob.digest.size());

  hash_len(hash, tiles.size());
  for (const TileImage& tile : tiles) {
    hash.u32(tile.physical_tile);
    hash.u32(tile.entry_point);
    hash.u32(tile.command_address);
    hash.u32(tile.diagnostic_address);
    hash_len(hash, tile.segments.size());
    for (const Segment& s : tile.segments) {
      hash.u32(s.address);
      hash.u32(s.memory_size);
      // The blob index is a size_t, widened to 64 bits so its width is fixed.
      hash.u64(s.blob);
      hash.u64(s.blob_offset);
      hash.u32(s.file_size);
      hash.u32(s.flags);
    }
  }

  hash_bindings(hash, inputs);
  hash_bindings(hash, outputs);
  hash_bindings(hash, weights);
  hash_host_exchange(hash, host_exchange);

  hash_len(hash, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(hash, entry.name);
    hash.u32(entry.command);
    // A zero external_syncs adds nothing, so such entries hash exactly as they would without the
    // field.
    if (entry.external_syncs != 0) {
      hash.tag("external-syncs");
      hash.u32(entry.external_syncs);
    }
  }

  hash_len(hash, device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    hash.u32(write.offset);
    hash.u32(write.value);
  }
  // finish flushes whatever is still buffered before taking the final hash.
  return hash.finish();
}

}  // namespace kiv_package
