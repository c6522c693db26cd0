// Hand-written JSON for the query report: the member order is fixed and the number format of
// the doubles is not what JSON libraries print, so nothing is gained from a document model.
#include "profile/report_json.h"

#include "profile/pretty_json.h"
#include "support/text.h"

namespace kiv_profile {

namespace {

// Writes one group as an object with its keys in a fixed order; the dimensions become a nested
// object in the order `group.dimensions` iterates them.
void write_group(PrettyWriter& w, const GroupSummary& group) {
  w.begin_object();
  w.key("name");
  w.value(group.name);
  w.key("dimensions");
  w.begin_object();
  for (const auto& [key, value] : group.dimensions) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  w.key("sampleCount");
  // The braces pick the unsigned overload of `value` and refuse to compile if the field's type
  // would narrow into uint64_t.
  w.value(uint64_t{group.sample_count});
  w.key("tileCount");
  w.value(uint64_t{group.tile_count});
  w.key("phaseCount");
  w.value(uint64_t{group.phase_count});
  w.key("phaseCycles");
  w.value(group.phase_cycles);
  w.key("phaseMs");
  w.value(group.phase_ms);
  w.key("workCycles");
  w.value(group.work_cycles);
  w.key("averageActiveTiles");
  w.value(group.average_active_tiles);
  w.key("meanCycles");
  w.value(group.mean_cycles);
  w.key("p50Cycles");
  w.value(uint64_t{group.p50_cycles});
  w.key("p95Cycles");
  w.value(uint64_t{group.p95_cycles});
  w.key("maximumCycles");
  w.value(uint64_t{group.maximum_cycles});
  w.key("firstOffset");
  w.value(group.first_offset);
  w.key("lastOffset");
  w.value(group.last_offset);
  w.end_object();
}

// The metadata is written as an array of name and value objects, not as one object, so the entries
// keep their order and a name may appear more than once.
void write_sample(PrettyWriter& w, const SampleRecord& sample) {
  w.begin_object();
  w.key("physicalTile");
  w.value(uint64_t{sample.physical_tile});
  w.key("offset");
  w.value(sample.offset);
  w.key("duration");
  w.value(uint64_t{sample.duration});
  w.key("phase");
  w.value(uint64_t{sample.phase});
  w.key("epoch");
  w.value(uint64_t{sample.epoch});
  w.key("kind");
  w.value(sample.kind);
  w.key("operation");
  w.value(sample.operation);
  w.key("kernel");
  w.value(sample.kernel);
  w.key("metadata");
  w.begin_array();
  for (const MetadataEntry& entry : sample.metadata) {
    w.begin_object();
    w.key("name");
    w.value(entry.name);
    w.key("value");
    w.value(entry.value);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string to_json(const QueryReport& report) {
  std::string out;
  // Gathers every piece `write_json` hands out, so the result is the same text in one string.
  write_json(report, [&](std::string_view piece) { out += piece; });
  return out;
}

void write_json(const QueryReport& report, const std::function<void(std::string_view)>& sink) {
  // 64 << 10 is 65,536 bytes. This is a threshold, not a cap: a piece is sent once the buffer
  // reaches it.
  constexpr size_t kPiece = size_t{64} << 10;
  PrettyWriter w;
  // Hands the buffered text to `sink` and empties the writer's buffer, so memory stays near one
  // piece however many samples are listed.
  const auto send = [&] {
    sink(w.text());
    w.text().clear();
  };
  w.begin_object();
  w.key("clockHz");
  w.value(report.clock_hz);
  w.key("tileCount");
  w.value(uint64_t{report.tile_count});
  w.key("sampleCount");
  w.value(uint64_t{report.sample_count});
  w.key("matchedSampleCount");
  w.value(uint64_t{report.matched_sample_count});
  w.key("profileSpanCycles");
  w.value(report.profile_span_cycles);
  w.key("profileSpanMs");
  w.value(report.profile_span_ms);
  w.key("atOffset");
  // The key is always written, with null when the report has no offset, so readers need not test
  // for its presence.
  if (report.at_offset) {
    w.value(*report.at_offset);
  } else {
    w.null();
  }
  w.key("groups");
  w.begin_array();
  for (const GroupSummary& group : report.groups) write_group(w, group);
  w.end_array();
  w.key("samples");
  w.begin_array();
  const auto write_listed = [&](const SampleRecord& sample) {
    write_sample(w, sample);
    // The buffer is checked only between samples. A piece can therefore run past kPiece by one
    // sample, and the header and groups are never sent early.
    if (w.text().size() >= kPiece) send();
  };
  for (const SampleRecord& sample : report.samples) write_listed(sample);
  // The listed samples follow `report.samples` in the same array.
  report.listing.for_each(write_listed);
  w.end_array();
  w.end_object();
  // The last send carries whatever remains, including the closing brackets, so `sink` is called at
  // least once.
  send();
}

}  // namespace kiv_profile
