// The trace document of trace_document.h, produced event by event into one fixed buffer
// (sink/sink_buffer.h) that goes to the sink whenever it fills. A text longer than the buffer
// is written in pieces, so no profile makes the buffer grow.
#include "cli/trace_document.h"

#include <cstdint>
#include <string_view>

#include "sink/sink_buffer.h"
#include "support/text.h"

namespace kiv_veded {

using kiv_sink::kFixedRoom;
using kiv_sink::kTextPiece;
using kiv_support::IoError;
using kiv_support::Result;

namespace {

// The process that stands for the device; tiles are its threads.
constexpr std::string_view kPid = "1";

// The trace document's own forms: times in microseconds and JSON strings.
class TraceWriter : public kiv_sink::SinkBuffer {
 public:
  using SinkBuffer::SinkBuffer;

  // A time in nanoseconds as microseconds: the integer part, then up to three decimals
  // without trailing zeros.
  void put_nanoseconds_as_us(uint64_t ns) {
    put_u64(ns / 1000);
    uint32_t fraction = static_cast<uint32_t>(ns % 1000);
    if (fraction == 0) return;
    char digits[4] = {'.', static_cast<char>('0' + fraction / 100),
                      static_cast<char>('0' + fraction / 10 % 10),
                      static_cast<char>('0' + fraction % 10)};
    size_t size = 4;
    while (digits[size - 1] == '0') --size;
    put(std::string_view(digits, size));
  }

  // A JSON string, escaped in pieces; leaves kFixedRoom behind it.
  Result<void, IoError> put_string(std::string_view text) {
    KIV_TRY_VOID(room(1));
    put('"');
    do {
      const std::string_view piece = text.substr(0, kTextPiece);
      text.remove_prefix(piece.size());
      KIV_TRY_VOID(room(6 * piece.size() + 1 + kFixedRoom));
      kiv_support::append_json_escaped(buffer(), piece);
    } while (!text.empty());
    put('"');
    return {};
  }
};

// The head of one metadata event of a tile's thread, up to the opening of its args.
void put_thread_event_head(TraceWriter& out, std::string_view name, uint64_t tile) {
  out.put(",\n{\"name\":\"");
  out.put(name);
  out.put("\",\"ph\":\"M\",\"ts\":0,\"pid\":");
  out.put(kPid);
  out.put(",\"tid\":");
  out.put_u64(tile);
  out.put(",\"args\":{");
}

Result<void, IoError> write_metadata_events(TraceWriter& out,
                                            const kiv_profile::TileProfile& tile) {
  KIV_TRY_VOID(out.room(kFixedRoom));
  put_thread_event_head(out, "thread_name", tile.physical_tile);
  out.put("\"name\":\"tile ");
  out.put_u64(tile.physical_tile);
  out.put("\"}}");
  put_thread_event_head(out, "thread_sort_index", tile.physical_tile);
  out.put("\"sort_index\":");
  out.put_u64(tile.physical_tile);
  out.put("}}");
  return {};
}

// Cycles from the tile's base to nanoseconds, rounded to the nearest: trace viewers keep time in
// whole nanoseconds. A clock of 0 (unknown) makes one cycle one microsecond.
uint64_t cycles_to_ns(uint64_t cycles, uint64_t clock_hz) {
  if (clock_hz == 0) return cycles * 1000;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(cycles) * 1'000'000'000u;
  return static_cast<uint64_t>((scaled + clock_hz / 2) / clock_hz);
}

Result<void, IoError> write_sample_event(TraceWriter& out, uint64_t clock_hz,
                                         uint32_t physical_tile, uint32_t base_cycle,
                                         const kiv_profile::CycleSample& sample) {
  const kiv_profile::ProfileStep& step = sample.step;
  KIV_TRY_VOID(out.room(kFixedRoom));
  out.put(",\n{\"name\":");
  KIV_TRY_VOID(out.put_string(step.operation.empty() ? step.kernel : step.operation));
  out.put(",\"cat\":\"");
  out.put(kiv_profile::kind_name(step.kind));
  // Start and end are rounded, the duration is their difference: a sample that ends where the
  // next begins still does after rounding.
  const uint64_t offset = kiv_profile::sample_offset(sample.start_cycle, base_cycle);
  const uint64_t start_ns = cycles_to_ns(offset, clock_hz);
  const uint64_t end_ns = cycles_to_ns(
      offset + kiv_profile::sample_duration(sample.start_cycle, sample.end_cycle), clock_hz);
  out.put("\",\"ph\":\"X\",\"ts\":");
  out.put_nanoseconds_as_us(start_ns);
  out.put(",\"dur\":");
  out.put_nanoseconds_as_us(end_ns - start_ns);
  out.put(",\"pid\":");
  out.put(kPid);
  out.put(",\"tid\":");
  out.put_u64(physical_tile);
  out.put(",\"args\":{\"kernel\":");
  KIV_TRY_VOID(out.put_string(step.kernel));
  out.put(",\"epoch\":");
  out.put_u64(step.epoch);
  out.put(",\"phase\":");
  out.put_u64(step.phase);
  out.put(",\"localIndex\":");
  out.put_u64(step.local_index);
  // Most steps have no metadata; the member is left out for them.
  if (!step.metadata.empty()) {
    out.put(",\"metadata\":[");
    bool first = true;
    for (const kiv_profile::ProfileMetadata& entry : step.metadata) {
      KIV_TRY_VOID(out.room(kFixedRoom));
      out.put(first ? "{\"name\":" : ",{\"name\":");
      first = false;
      KIV_TRY_VOID(out.put_string(entry.name));
      out.put(",\"value\":");
      KIV_TRY_VOID(out.put_string(entry.value));
      out.put('}');
    }
    out.put(']');
  }
  out.put("}}");
  return {};
}

}  // namespace

Result<void, IoError> write_trace_document(const kiv_profile::ProfileReport& report,
                                           kiv_sink::ByteSink& sink,
                                           kiv_support::Progress& progress,
                                           std::string_view process_name) {
  TraceWriter out(sink);
  KIV_TRY_VOID(out.room(kFixedRoom));
  out.put("{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"ts\":0,\"pid\":");
  out.put(kPid);
  out.put(",\"tid\":0,\"args\":{\"name\":");
  KIV_TRY_VOID(out.put_string(process_name));
  out.put("}}");
  for (const kiv_profile::TileProfile& tile : report.tiles) {
    KIV_TRY_VOID(write_metadata_events(out, tile));
    const uint32_t base = kiv_profile::tile_base_cycle(tile);
    for (const kiv_profile::CycleSample& sample : tile.samples)
      KIV_TRY_VOID(write_sample_event(out, report.clock_hz, tile.physical_tile, base, sample));
    progress.units(static_cast<uint64_t>(&tile - report.tiles.data()) + 1, report.tiles.size());
  }
  KIV_TRY_VOID(out.room(kFixedRoom));
  out.put("\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"clockHz\":");
  out.put_u64(report.clock_hz);
  out.put(",\"tileCount\":");
  out.put_u64(report.tiles.size());
  out.put(",\"sampleCount\":");
  out.put_u64(report.sample_count());
  out.put(report.clock_hz == 0
              ? ",\"timestamps\":\"cycles: the clock is unknown, one cycle is written as one "
                "microsecond\"}}\n"
              : ",\"timestamps\":\"microseconds at clockHz, to the nanosecond\"}}\n");
  return out.flush();
}

}  // namespace kiv_veded
