// profile-inspect and profile-query: a census of a profile, and a query over it printed as one
// line per group or as the JSON report.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/profile_input.h"
#include "profile/query.h"
#include "profile/report_json.h"
#include "support/text.h"

namespace kiv_veded {

namespace {

std::string text_report(const kiv_profile::QueryReport& report) {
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
  for (const kiv_profile::SampleRecord& sample : report.samples) {
    fmt::format_to(std::back_inserter(out),
                   "physicalTile={} offset={} duration={} phase={} epoch={} kind={} operation=",
                   sample.physical_tile, sample.offset, sample.duration, sample.phase, sample.epoch,
                   sample.kind);
    kiv_support::append_quoted(out, sample.operation);
    out += " kernel=";
    kiv_support::append_quoted(out, sample.kernel);
    out += '\n';
  }
  return out;
}

}  // namespace

CommandResult run(const ProfileInspect& command) {
  KIV_TRY(const kiv_profile::ProfileReport report, read_profile_file(command.profile));
  return print_result(fmt::format("clockHz={} tiles={} samples={}\n", report.clock_hz,
                                  report.tiles.size(), report.sample_count()));
}

CommandResult run(const ProfileQuery& command) {
  KIV_TRY(const kiv_profile::ProfileReport report, read_profile_file(command.profile));
  const kiv_profile::QueryReport result = kiv_profile::query(report, command.query);
  if (command.json) return print_result(kiv_profile::to_json(result) + "\n");
  return print_result(text_report(result));
}

}  // namespace kiv_veded
