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

// The command line's enumerations map onto the query's by name (the kind numbers differ).
kiv_profile::GroupBy group_by(ProfileGroup group) {
  switch (group) {
    case ProfileGroup::Kind:
      return kiv_profile::GroupBy::Kind;
    case ProfileGroup::Kernel:
      return kiv_profile::GroupBy::Kernel;
    case ProfileGroup::Operation:
      return kiv_profile::GroupBy::Operation;
    case ProfileGroup::Phase:
      return kiv_profile::GroupBy::Phase;
    case ProfileGroup::Tile:
      return kiv_profile::GroupBy::Tile;
    case ProfileGroup::Metadata:
      return kiv_profile::GroupBy::Metadata;
  }
  return kiv_profile::GroupBy::Kernel;
}

kiv_profile::SortBy sort_by(ProfileSort sort) {
  switch (sort) {
    case ProfileSort::PhaseCycles:
      return kiv_profile::SortBy::PhaseCycles;
    case ProfileSort::WorkCycles:
      return kiv_profile::SortBy::WorkCycles;
    case ProfileSort::MaximumCycles:
      return kiv_profile::SortBy::MaximumCycles;
    case ProfileSort::Samples:
      return kiv_profile::SortBy::Samples;
    case ProfileSort::Name:
      return kiv_profile::SortBy::Name;
  }
  return kiv_profile::SortBy::PhaseCycles;
}

kiv_profile::StepKind step_kind(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Compute:
      return kiv_profile::StepKind::Compute;
    case ProfileKind::Exchange:
      return kiv_profile::StepKind::Exchange;
    case ProfileKind::Synchronization:
      return kiv_profile::StepKind::Synchronization;
    case ProfileKind::Idle:
      return kiv_profile::StepKind::Idle;
  }
  return kiv_profile::StepKind::Compute;
}

kiv_profile::Query to_query(const ProfileQuery& command) {
  kiv_profile::Query query;
  query.group_by = group_by(command.group_by);
  query.sort_by = sort_by(command.sort_by);
  if (command.kind) query.kind = step_kind(*command.kind);
  query.kernel = command.kernel;
  query.operation_contains = command.operation_contains;
  query.tiles.insert(command.tile.begin(), command.tile.end());
  query.phases.insert(command.phase.begin(), command.phase.end());
  if (command.limit != 0) query.limit = command.limit;
  return query;
}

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
  const kiv_profile::QueryReport result = kiv_profile::query(report, to_query(command));
  if (command.json) return print_result(kiv_profile::to_json(result) + "\n");
  return print_result(text_report(result));
}

}  // namespace kiv_veded
