/*
 * Serializes a kiv_package::Application into a flat Cap'n Proto message. write_package copies the
 * header fields from the options, then blobs, tiles and segments, bindings, the host exchange,
 * entry points, the build digest and device config writes. Each blob takes the BlobStorage at its
 * index, or raw storage when there is none. stored_bytes then picks its payload: explicit data,
 * raw bytes, or Zstandard frames from zstd_frames. zstd_frames cuts the input into equal pieces,
 * compresses each as its own frame, and can rewrite the frame's window descriptor byte.
 */
#include "tools/package_writer.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "package/schema/application.capnp.h"

namespace kiv_fixtures {

namespace wire = kiv_package::wire;

namespace {

// Cap'n Proto setters copy a Reader's bytes into the message, so the viewed source only has to
// live until the set call returns. This is why the temporary from stored_bytes can be passed
// through data().
capnp::Text::Reader text(const std::string& s) {
  return capnp::Text::Reader(s.data(), s.size());
}
capnp::Data::Reader data(const std::vector<uint8_t>& d) {
  return capnp::Data::Reader(d.data(), d.size());
}

// The list must already be initialized with values.size() elements.
template <class Builder>
void fill_u32(Builder list, const std::vector<uint32_t>& values) {
  for (size_t i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// The caller sizes the list to bindings.size(); each binding's shape and slices get lists of their
// own length.
void write_bindings(capnp::List<wire::Binding>::Builder list,
                    const std::vector<kiv_package::Binding>& bindings) {
  for (size_t i = 0; i < bindings.size(); ++i) {
    const kiv_package::Binding& b = bindings[i];
    auto w = list[i];
    w.setName(text(b.name));
    w.setDtype(text(b.dtype));
    fill_u32(w.initShape(b.shape.size()), b.shape);
    auto slices = w.initSlices(b.slices.size());
    for (size_t k = 0; k < b.slices.size(); ++k) {
      slices[k].setTile(b.slices[k].tile);
      slices[k].setTileAddress(b.slices[k].tile_address);
      slices[k].setFileOffset(b.slices[k].file_offset);
      slices[k].setSize(b.slices[k].size);
    }
  }
}

void write_host_slices(capnp::List<wire::HostSlice>::Builder list,
                       const std::vector<kiv_package::HostSlice>& slices) {
  for (size_t i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

// Only the pointed-to struct is filled; write_package decides whether it exists at all.
void write_host_exchange(wire::HostExchange::Builder w, const kiv_package::HostExchange& x) {
  w.setStartupMark(x.startup_mark);
  w.setCommandPage(x.command_page);
  w.setCommandOffset(x.command_offset);
  auto pages = w.initPages(x.pages.size());
  for (size_t i = 0; i < x.pages.size(); ++i) {
    pages[i].setIndex(x.pages[i].index);
    pages[i].setSize(x.pages[i].size);
  }
  fill_u32(w.initAttachOrder(x.attach_order.size()), x.attach_order);
  auto calls = w.initCalls(x.calls.size());
  for (size_t i = 0; i < x.calls.size(); ++i) {
    const kiv_package::HostCall& c = x.calls[i];
    calls[i].setName(text(c.name));
    calls[i].setCommand(c.command);
    calls[i].setPhases(c.phases);
    calls[i].setInvocations(c.invocations);
    write_host_slices(calls[i].initInputs(c.inputs.size()), c.inputs);
    write_host_slices(calls[i].initOutputs(c.outputs.size()), c.outputs);
    fill_u32(calls[i].initInputBatchEnds(c.input_batch_ends.size()), c.input_batch_ends);
    fill_u32(calls[i].initOutputBatchEnds(c.output_batch_ends.size()), c.output_batch_ends);
  }
}

// Precedence: explicit data wins over any codec. Codecs other than 1 store the raw bytes, and
// codec 1 compresses with the storage's frame count, content-size flag and window log.
std::vector<uint8_t> stored_bytes(const kiv_package::Blob& blob, const BlobStorage& storage) {
  if (storage.data) return *storage.data;
  std::vector<uint8_t> bytes(blob.bytes.begin(), blob.bytes.end());
  if (storage.codec != 1) return bytes;
  return zstd_frames(bytes, storage.frames, !storage.omit_content_size, storage.window_log);
}

}  // namespace

std::vector<uint8_t> zstd_frames(const std::vector<uint8_t>& bytes, size_t frames,
                                 bool content_size, unsigned window_log) {
  // A frame count of zero is treated as one.
  frames = std::max<size_t>(frames, 1);
  std::vector<uint8_t> out;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  // Ceiling division. 10 bytes over 3 frames gives pieces [0,4), [4,8) and [8,10). 2 bytes over 3
  // frames leaves the last frame empty, yet every frame is still emitted.
  const size_t piece = (bytes.size() + frames - 1) / frames;
  for (size_t f = 0; f < frames; ++f) {
    const size_t begin = std::min(bytes.size(), f * piece);
    const size_t end = std::min(bytes.size(), begin + piece);
    // compressBound is the worst-case size, so a single output buffer always fits. The vector is
    // shrunk to the bytes actually written afterwards.
    const size_t bound = ZSTD_compressBound(end - begin);
    const size_t at = out.size();
    out.resize(at + bound);
    // The streaming entry point leaves the content size out when asked to; compress2 would
    // always know it.
    ZSTD_inBuffer in{bytes.data() + begin, end - begin, 0};
    ZSTD_outBuffer o{out.data() + at, bound, 0};
    size_t left;
    // With ZSTD_e_end a return of 0 means the frame is fully flushed; a non-zero value means
    // output is still pending.
    do {
      left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    } while (left != 0);
    out.resize(at + o.pos);
    // Without a content size the header is magic, descriptor, window descriptor: a window of
    // 2^(10 + exponent) bytes. A larger declared window leaves the data valid.
    if (!content_size && window_log != 0) {
      // A window descriptor holds a 5-bit exponent over 10, so only logs 10 to 41 fit. When the
      // single-segment flag (0x20) is set there is no window descriptor byte to rewrite. Example:
      // window_log 31 writes (31 − 10) << 3 = 0xA8 with a zero mantissa.
      if (window_log < 10 || window_log > 41 || (out[at + 4] & 0x20) != 0)
        throw std::runtime_error("cannot declare that window");
      out[at + 5] = static_cast<uint8_t>((window_log - 10) << 3);
    }
    // Only the session is reset, so the level and content-size parameters carry over to the next
    // frame.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

std::vector<uint8_t> write_package(const kiv_package::Application& app,
                                   const PackageOptions& options) {
  // Fixed-size segments of segment_words words make larger messages span several segments.
  std::unique_ptr<capnp::MallocMessageBuilder> message =
      options.segment_words != 0 ? std::make_unique<capnp::MallocMessageBuilder>(
                                       options.segment_words, capnp::AllocationStrategy::FIXED_SIZE)
                                 : std::make_unique<capnp::MallocMessageBuilder>();
  auto root = message->initRoot<wire::Application>();
  root.setSchemaVersion(options.schema_version);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(text(options.target));
  root.setTileMemoryBase(options.tile_memory_base);
  root.setTileMemorySize(options.tile_memory_size);

  auto blobs = root.initBlobs(app.blobs.size());
  // Storage for blobs beyond options.blobs: raw codec, true digest and one frame.
  const BlobStorage plain;
  for (size_t i = 0; i < app.blobs.size(); ++i) {
    const BlobStorage& storage = i < options.blobs.size() ? options.blobs[i] : plain;
    const kiv_package::Blob& blob = app.blobs[i];
    const std::vector<uint8_t> sha256 =
        storage.sha256 ? *storage.sha256
                       : std::vector<uint8_t>(blob.digest.begin(), blob.digest.end());
    blobs[i].setSha256(data(sha256));
    blobs[i].setUncompressedSize(storage.uncompressed_size.value_or(blob.bytes.size()));
    // The raw number is cast without a check, so values that are not enumerants are still written
    // as they are.
    blobs[i].setCodec(static_cast<wire::BlobCodec>(storage.codec));
    blobs[i].setData(data(stored_bytes(blob, storage)));
  }

  auto tiles = root.initTiles(app.tiles.size());
  for (size_t i = 0; i < app.tiles.size(); ++i) {
    const kiv_package::TileImage& t = app.tiles[i];
    tiles[i].setPhysicalTile(t.physical_tile);
    tiles[i].setEntryPoint(t.entry_point);
    tiles[i].setCommandAddress(t.command_address);
    tiles[i].setDiagnosticAddress(t.diagnostic_address);
    auto segments = tiles[i].initSegments(t.segments.size());
    for (size_t k = 0; k < t.segments.size(); ++k) {
      const kiv_package::Segment& s = t.segments[k];
      segments[k].setAddress(s.address);
      segments[k].setMemorySize(s.memory_size);
      // The blob index is narrowed to 32 bits for the wire.
      segments[k].setBlobIndex(static_cast<uint32_t>(s.blob));
      segments[k].setBlobOffset(s.blob_offset);
      segments[k].setFileSize(s.file_size);
      segments[k].setFlags(s.flags);
    }
  }

  write_bindings(root.initInputs(app.inputs.size()), app.inputs);
  write_bindings(root.initOutputs(app.outputs.size()), app.outputs);
  write_bindings(root.initWeights(app.weights.size()), app.weights);
  // With null_host_exchange the pointer is never initialized and stays null.
  if (!options.null_host_exchange) write_host_exchange(root.initHostExchange(), app.host_exchange);

  auto entries = root.initEntryPoints(app.entry_points.size());
  for (size_t i = 0; i < app.entry_points.size(); ++i) {
    entries[i].setName(text(app.entry_points[i].name));
    entries[i].setCommand(app.entry_points[i].command);
    entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }

  if (!options.omit_build_digest) {
    // The true digest is computed even when an override replaces it; only omit_build_digest skips
    // it.
    const kiv_package::Digest digest = app.build_digest();
    const std::vector<uint8_t> stored = options.build_digest
                                            ? *options.build_digest
                                            : std::vector<uint8_t>(digest.begin(), digest.end());
    root.setBuildDigest(data(stored));
  }

  auto writes = root.initDeviceConfigWrites(app.device_config_writes.size());
  for (size_t i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }

  // Produces the segment table followed by every segment, as one contiguous word array.
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(*message);
  const auto bytes = words.asBytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace kiv_fixtures
