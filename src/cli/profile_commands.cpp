// profile-inspect and profile-query: a census of a profile, and a query over it printed as one
// line per group or as the JSON report.
#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/profile_input.h"
#include "profile/query.h"
#include "profile/report_json.h"
#include "support/text.h"

namespace kiv_veded {

namespace {

// The text report, handed to `sink` in pieces as it is made: a long sample listing is never
// held whole.
void write_text_report(const kiv_profile::QueryReport& report,
                       const std::function<void(std::string_view)>& sink) {
  constexpr size_t kPiece = size_t{64} << 10;
  std::string out = fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}\n",
                                report.tile_count, report.matched_sample_count, report.sample_count,
                                report.profile_span_cycles, report.profile_span_ms);
  for (const kiv_profile::GroupSummary& g : report.groups) {
    out += "name=";
    kiv_support::append_quoted(out, g.name);
    fmt::format_to(std::back_inserter(out),
                   " phases={} tiles={} samples={} phaseCycles={} workCycles={} p95={} max={}\n",
                   g.phase_count, g.tile_count, g.sample_count, g.phase_cycles, g.work_cycles,
                   g.p95_cycles, g.maximum_cycles);
  }
  const auto write_sample = [&](const kiv_profile::SampleRecord& sample) {
    fmt::format_to(std::back_inserter(out),
                   "physicalTile={} offset={} duration={} phase={} epoch={} kind={} operation=",
                   sample.physical_tile, sample.offset, sample.duration, sample.phase, sample.epoch,
                   sample.kind);
    kiv_support::append_quoted(out, sample.operation);
    out += " kernel=";
    kiv_support::append_quoted(out, sample.kernel);
    out += '\n';
    if (out.size() >= kPiece) {
      sink(out);
      out.clear();
    }
  };
  for (const kiv_profile::SampleRecord& sample : report.samples) write_sample(sample);
  report.listing.for_each(write_sample);
  sink(out);
}

}  // namespace

CommandResult run(const ProfileInspect& command) {
  KIV_TRY(const kiv_profile::ProfileReport report, read_profile_file(command.profile));
  return print_result(fmt::format("clockHz={} tiles={} samples={}\n", report.clock_hz,
                                  report.tiles.size(), report.sample_count()));
}

CommandResult run(const ProfileQuery& command) {
  KIV_TRY(const kiv_profile::ProfileReport report, read_profile_file(command.profile));
  const kiv_profile::QueryReport result =
      kiv_profile::query(report, command.query, kiv_profile::Listing::Streamed);
  // Written as it is made; after a failed write the rest is dropped and the failure reported.
  CommandResult printed;
  const auto sink = [&](std::string_view piece) {
    if (printed && !piece.empty()) printed = print_result(piece);
  };
  if (command.json) {
    kiv_profile::write_json(result, sink);
    sink("\n");
  } else {
    write_text_report(result, sink);
  }
  return printed;
}

}  // namespace kiv_veded
