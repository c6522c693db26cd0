// Application::read: one package message to a checked Application.
//
// Passes, in order: bring the message in (message_input.cpp); check the header; decode and
// check the blobs; convert tiles, bindings, host exchange, entry points and configuration
// writes; drop the message reader; validate; compare the build digest. The first failure ends
// the read and nothing partly built escapes.
//
// Limits (reader_options, message_input.h). The conversion is the only walk over the message
// and reads every pointer once, so a package without shared pointers walks no more than its own
// words; the traversal limit accepts packages whose tiles share lists, while a small crafted
// message whose pointers all lead to one large list (or to lists of zero-sized structs) is
// refused with a Capnp error instead of being walked and copied without end.
//
// Storage. Raw blobs stay views into the message bytes; decoded Zstandard blobs live in an arena
// that grows blob by blob (BlobArena). Both belong to one shared storage that every Blob keeps
// alive; when no raw blob needs the message bytes they are released before read returns.
#include <capnp/message.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "message/message_input.h"
#include "message/message_root.h"
#include "package/application.h"
#include "package/schema/application.capnp.h"
#include "package/zstd_blob.h"
#include "support/large_buffer.h"
#include "support/log.h"
#include "support/text.h"

namespace kiv_package {

using kiv_message::CapnpError;
using kiv_message::MessageBytes;
using kiv_message::NotInSchema;
using kiv_message::read_message;
using kiv_message::with_root;
using kiv_support::err;
using kiv_support::LargeBuffer;
namespace log = kiv_support::log;

namespace {

constexpr std::string_view kLogTarget = "kiv_package";

template <class T>
using Read = kiv_support::Result<T, PackageError>;

// Decoded Zstandard output, blob after blob in chunks of page memory. A chunk is mapped only when
// the next blob's capacity (already bounded by plan_zstd) does not fit in what is left, so every
// reservation is sized by one blob and made in list order, after every earlier blob has been
// decoded and checked; a blob that produces less than its capacity leaves the rest to the next.
class BlobArena {
 public:
  // Room for `capacity` bytes of output.
  kiv_support::Result<std::span<uint8_t>, kiv_support::IoError> slot(uint64_t capacity) {
    if (!chunks_.empty() && chunks_.back().size() - used_ >= capacity)
      return std::span<uint8_t>(chunks_.back().data() + used_, capacity);
    if (capacity == 0) return std::span<uint8_t>();
    // Chunks double from 64 KiB to 8 MiB, so small blobs share pages and large ones do not wait.
    const uint64_t floor =
        chunks_.empty() ? kFirstChunk : std::min<uint64_t>(kLastChunk, 2 * chunks_.back().size());
    const uint64_t size = std::max(capacity, floor);
    if (size > SIZE_MAX) return kiv_support::err(kiv_support::IoError::from_errno(ENOMEM));
    KIV_TRY(LargeBuffer chunk, LargeBuffer::allocate(size));
    chunks_.push_back(std::move(chunk));
    used_ = 0;
    return std::span<uint8_t>(chunks_.back().data(), capacity);
  }
  // The last slot's first `bytes` bytes are taken.
  void keep(size_t bytes) {
    if (!chunks_.empty()) used_ = std::min(chunks_.back().size(), used_ + (bytes + 63) / 64 * 64);
  }

 private:
  static constexpr uint64_t kFirstChunk = uint64_t{64} << 10;
  static constexpr uint64_t kLastChunk = uint64_t{8} << 20;
  std::vector<LargeBuffer> chunks_;
  size_t used_ = 0;  // bytes taken in the last chunk
};

// Everything the blobs of one package point into.
struct Storage {
  LargeBuffer message;
  BlobArena decoded;
};

Read<std::string> text(capnp::Text::Reader reader) {
  const std::string_view view(reader.cStr(), reader.size());
  const size_t valid = kiv_support::utf8_valid_up_to(view);
  if (valid != view.size()) return err(Utf8Error(valid));
  return std::string(view);
}

std::span<const uint8_t> bytes_of(capnp::Data::Reader data) {
  return {data.begin(), data.size()};
}

template <class T>
std::vector<T> copy_list(typename capnp::List<T>::Reader list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (T v : list) out.push_back(v);
  return out;
}

// --- blobs ---------------------------------------------------------------------------------

Read<std::span<const uint8_t>> decode(std::span<const uint8_t> data, wire::Blob::Reader blob,
                                      ZstdDecoder& decoder, BlobArena& arena) {
  const ZstdPlan plan = plan_zstd(data, blob.getUncompressedSize());
  if (plan.error) return err(kiv_support::IoError::other(plan.error));
  KIV_TRY(const std::span<uint8_t> slot, arena.slot(plan.capacity));
  KIV_TRY(const size_t n, decoder.decode_into(data, slot));
  arena.keep(n);
  return std::span<const uint8_t>(slot.data(), n);
}

// Blobs in list order, each read, decoded and checked before the next is looked at.
Read<void> read_blobs(capnp::List<wire::Blob>::Reader list, Application& app,
                      const std::shared_ptr<Storage>& storage, bool& message_needed,
                      kiv_support::Progress& progress) {
  ZstdDecoder decoder;
  app.blobs.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const wire::Blob::Reader blob = list[i];
    const std::span<const uint8_t> data = bytes_of(blob.getData());
    const auto codec = static_cast<uint16_t>(blob.getCodec());
    if (codec > static_cast<uint16_t>(wire::BlobCodec::ZSTD)) return err(NotInSchema(codec));
    std::span<const uint8_t> bytes = data;
    if (codec == static_cast<uint16_t>(wire::BlobCodec::ZSTD)) {
      KIV_TRY(bytes, decode(data, blob, decoder, storage->decoded));
    } else if (!bytes.empty()) {
      message_needed = true;
    }
    if (bytes.empty()) bytes = {};  // never point into message bytes that may be released
    const Digest digest = kiv_support::sha256(bytes);
    const std::span<const uint8_t> stored = bytes_of(blob.getSha256());
    if (stored.size() != digest.size() ||
        std::memcmp(stored.data(), digest.data(), digest.size()) != 0)
      return err(PackageError::invalid("blob digest mismatch"));
    if (!app.blob_indices.emplace(digest, i).second)
      return err(PackageError::invalid("duplicate package blob digest"));
    app.blobs.push_back(Blob{digest, bytes, storage});
    progress.units(i + 1, list.size());
  }
  return {};
}

// --- the rest of the model ---------------------------------------------------------------------

Read<std::vector<TileImage>> read_tiles(capnp::List<wire::TileImage>::Reader list) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (wire::TileImage::Reader t : list) {
    TileImage tile;
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    const auto segments = t.getSegments();
    tile.segments.reserve(segments.size());
    for (wire::Segment::Reader s : segments) {
      tile.segments.push_back(Segment{s.getAddress(), s.getMemorySize(), s.getBlobIndex(),
                                      s.getBlobOffset(), s.getFileSize(), s.getFlags()});
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

Read<std::vector<Binding>> read_bindings(capnp::List<wire::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (wire::Binding::Reader b : list) {
    Binding binding;
    KIV_TRY(binding.name, text(b.getName()));
    KIV_TRY(binding.dtype, text(b.getDtype()));
    binding.shape = copy_list<uint32_t>(b.getShape());
    const auto slices = b.getSlices();
    binding.slices.reserve(slices.size());
    for (wire::RegionSlice::Reader s : slices)
      binding.slices.push_back(
          RegionSlice{s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

Read<std::vector<HostSlice>> read_host_slices(capnp::List<wire::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (wire::HostSlice::Reader s : list)
    slices.push_back(HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  return slices;
}

Read<HostExchange> read_host_exchange(wire::HostExchange::Reader x) {
  HostExchange exchange;
  exchange.startup_mark = x.getStartupMark();
  exchange.command_page = x.getCommandPage();
  exchange.command_offset = x.getCommandOffset();
  const auto pages = x.getPages();
  exchange.pages.reserve(pages.size());
  for (wire::HostPage::Reader p : pages)
    exchange.pages.push_back(HostPage{p.getIndex(), p.getSize()});
  exchange.attach_order = copy_list<uint32_t>(x.getAttachOrder());
  const auto calls = x.getCalls();
  exchange.calls.reserve(calls.size());
  for (wire::HostCall::Reader c : calls) {
    HostCall call;
    KIV_TRY(call.name, text(c.getName()));
    call.command = c.getCommand();
    call.phases = c.getPhases();
    call.invocations = c.getInvocations();
    KIV_TRY(call.inputs, read_host_slices(c.getInputs()));
    KIV_TRY(call.outputs, read_host_slices(c.getOutputs()));
    call.input_batch_ends = copy_list<uint32_t>(c.getInputBatchEnds());
    call.output_batch_ends = copy_list<uint32_t>(c.getOutputBatchEnds());
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

// The stored build digest, read during the conversion pass but judged only after validation.
struct StoredDigest {
  std::optional<Digest> digest;          // nullopt: absent or not 32 bytes
  std::optional<CapnpError> read_error;  // the field's pointer was bad
};

Read<void> convert(wire::Application::Reader root, Application& app,
                   const std::shared_ptr<Storage>& storage, bool& message_needed,
                   StoredDigest& stored, kiv_support::Progress& progress) {
  if (root.getSchemaVersion() != kSchemaVersion)
    return err(PackageError::invalid("incompatible package header"));
  KIV_TRY(const std::string target, text(root.getTarget()));
  if (target != kTarget || root.getTileMemoryBase() != kTileMemoryBase ||
      root.getTileMemorySize() != kTileMemorySize)
    return err(PackageError::invalid("incompatible package header"));

  KIV_TRY(app.compiler_version, text(root.getCompilerVersion()));
  KIV_TRY_VOID(read_blobs(root.getBlobs(), app, storage, message_needed, progress));
  KIV_TRY(app.tiles, read_tiles(root.getTiles()));
  KIV_TRY(app.inputs, read_bindings(root.getInputs()));
  KIV_TRY(app.outputs, read_bindings(root.getOutputs()));
  KIV_TRY(app.weights, read_bindings(root.getWeights()));
  KIV_TRY(app.host_exchange, read_host_exchange(root.getHostExchange()));

  const auto entries = root.getEntryPoints();
  app.entry_points.reserve(entries.size());
  for (wire::EntryPoint::Reader e : entries) {
    EntryPoint entry;
    KIV_TRY(entry.name, text(e.getName()));
    entry.command = e.getCommand();
    entry.external_syncs = e.getExternalSyncs();
    app.entry_points.push_back(std::move(entry));
  }
  const auto writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(writes.size());
  for (wire::DeviceConfigWrite::Reader w : writes)
    app.device_config_writes.push_back(DeviceConfigWrite{w.getOffset(), w.getValue()});

  try {
    const auto data = root.getBuildDigest();
    if (data.size() == sizeof(Digest)) {
      stored.digest.emplace();
      std::memcpy(stored.digest->data(), data.begin(), data.size());
    }
  } catch (const kj::Exception& e) {
    stored.read_error = CapnpError(e.getDescription().cStr());
  }
  return {};
}

}  // namespace

kiv_support::Result<Application, PackageError> Application::read(kiv_support::OwnedFd fd,
                                                                 kiv_support::Progress& progress) {
  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "reading application package");

  KIV_TRY(MessageBytes message, read_message(fd.get()));
  auto storage = std::make_shared<Storage>();
  Application app;
  bool message_needed = false;
  StoredDigest stored;
  KIV_TRY_VOID(with_root<wire::Application>(
      message.segments, message.words,
      [&](wire::Application::Reader root, const capnp::ReaderOptions&) {
        return convert(root, app, storage, message_needed, stored, progress);
      }));
  if (message_needed) storage->message = std::move(message.bytes);

  KIV_TRY_VOID(app.validate());
  if (stored.read_error) return err(*stored.read_error);
  if (!stored.digest || *stored.digest != app.build_digest())
    return err(PackageError::invalid("build digest mismatch"));

  KIV_LOG_EVENT(log::Level::Info, kLogTarget, "application package read",
                log::u("tiles", app.tiles.size()), log::u("blobs", app.blobs.size()),
                log::shown("compiler", app.compiler_version));
  return app;
}

}  // namespace kiv_package
