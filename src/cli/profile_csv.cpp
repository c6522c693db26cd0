// The samples table of profile_csv.h, written row by row into one fixed buffer
// (sink/sink_buffer.h) that goes to the sink whenever it fills; a field longer than the buffer
// is written in pieces.
#include "cli/profile_csv.h"

#include <cstring>

#include "sink/sink_buffer.h"
#include "support/text.h"

namespace kiv_veded {

using kiv_sink::kFixedRoom;
using kiv_sink::kTextPiece;
using kiv_support::IoError;
using kiv_support::Result;

namespace {

class CsvWriter : public kiv_sink::SinkBuffer {
 public:
  using SinkBuffer::SinkBuffer;

  // One field: as it is, or quoted with its quotes doubled when it holds a comma, a quote, CR or
  // LF. Written in pieces; leaves kFixedRoom behind it.
  Result<void, IoError> put_text(std::string_view text) {
    const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos;
    KIV_TRY_VOID(room(1));
    if (quoted) put('"');
    do {
      const std::string_view piece = text.substr(0, kTextPiece);
      text.remove_prefix(piece.size());
      KIV_TRY_VOID(room(2 * piece.size() + 1 + kFixedRoom));
      if (!quoted) {
        put(piece);
        continue;
      }
      for (size_t at = 0; at < piece.size();) {
        const size_t quote = piece.find('"', at);
        const size_t end = quote == std::string_view::npos ? piece.size() : quote + 1;
        put(piece.substr(at, end - at));
        if (quote != std::string_view::npos) put('"');
        at = end;
      }
    } while (!text.empty());
    if (quoted) put('"');
    return {};
  }
};

// The step's metadata as a JSON object text, entries in order.
void metadata_json(std::string& out, std::span<const kiv_profile::ProfileMetadata> metadata) {
  out.clear();
  out += '{';
  for (const kiv_profile::ProfileMetadata& entry : metadata) {
    if (out.size() > 1) out += ',';
    kiv_support::append_json_string(out, entry.name);
    out += ':';
    kiv_support::append_json_string(out, entry.value);
  }
  out += '}';
}

}  // namespace

std::string profile_label(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return kiv_support::lossy_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<void, IoError> write_csv_document(const kiv_profile::ProfileReport& report,
                                         std::string_view label, kiv_sink::ByteSink& sink,
                                         kiv_support::Progress& progress) {
  CsvWriter out(sink);
  KIV_TRY_VOID(out.room(kFixedRoom));
  out.put(kCsvHeader);
  std::string metadata;
  for (size_t t = 0; t < report.tiles.size(); ++t) {
    const kiv_profile::TileProfile& tile = report.tiles[t];
    const uint32_t base = kiv_profile::tile_base_cycle(tile);
    const std::span<const kiv_profile::StoredSample> stored = tile.samples.stored();
    for (size_t i = 0; i < stored.size(); ++i) {
      const kiv_profile::StoredSample& s = stored[i];
      const kiv_profile::StepShape& shape = tile.samples.shape(s);
      KIV_TRY_VOID(out.put_text(label));
      out.put(',');
      out.put_u64(tile.physical_tile);
      out.put(',');
      out.put_u64(i);
      out.put(',');
      out.put_u64(s.start_cycle);
      out.put(',');
      out.put_u64(s.end_cycle);
      out.put(',');
      out.put_u64(kiv_profile::sample_offset(s.start_cycle, base));
      out.put(',');
      out.put_u64(kiv_profile::sample_duration(s.start_cycle, s.end_cycle));
      out.put(',');
      out.put(kiv_profile::kind_name(shape.kind));
      out.put(',');
      KIV_TRY_VOID(out.put_text(shape.operation));
      out.put(',');
      KIV_TRY_VOID(out.put_text(shape.kernel));
      out.put(',');
      out.put_u64(shape.phase);
      out.put(',');
      out.put_u64(shape.epoch);
      out.put(',');
      out.put_u64(s.local_index);
      out.put(',');
      metadata_json(metadata, shape.metadata);
      KIV_TRY_VOID(out.put_text(metadata));
      out.put('\n');
    }
    progress.units(t + 1, report.tiles.size());
  }
  return out.flush();
}

}  // namespace kiv_veded
