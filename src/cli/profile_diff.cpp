// profile-diff: what changed between the runs of a base and a new build, per group, as lines,
// as JSON or as a page. Each profile is read, queried and released before the next is read, so
// only one message is in memory at a time.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/diff_junit.h"
#include "cli/diff_markdown.h"
#include "cli/output.h"
#include "cli/profile_diff_page.h"
#include "cli/profile_input.h"
#include "profile/comparison_json.h"
#include "profile/run_comparison.h"
#include "support/file.h"
#include "support/text.h"

namespace kiv_veded {

namespace {

// The figures of each run of one side, read one profile at a time.
kiv_support::Result<std::vector<kiv_profile::RunFigures>, kiv_support::AnyError> read_side(
    const std::string& first, const std::vector<std::string>& more,
    const kiv_profile::Query& query) {
  // Slot 0 holds `first` and slots 1 to more.size() hold `more`; with two extra runs, i takes 0, 1
  // and 2 and reads first, more[0] and more[1], so the runs keep the order given.
  std::vector<kiv_profile::RunFigures> runs;
  runs.reserve(1 + more.size());
  for (size_t i = 0; i <= more.size(); ++i) {
    const std::string& path = i == 0 ? first : more[i - 1];
    // The report lives only for this iteration; only the figures computed from it are kept once
    // the loop moves on.
    auto report = read_profile_file(path);
    if (!report) {
      // The first unreadable profile ends the whole side, and the runs already read are dropped;
      // the error names the path that failed.
      return kiv_support::err(kiv_support::with_context(fmt::format("read {}", display_path(path)),
                                                        std::move(report).error()));
    }
    // The display form of the path is what identifies this run in the comparison.
    runs.push_back(kiv_profile::run_figures(display_path(path), *report, query));
  }
  return runs;
}

// Missing values are written "-".
std::string side_text(const std::optional<kiv_profile::SideFigures>& side,
                      uint64_t kiv_profile::SideFigures::*figure) {
  // `figure` selects which counter is printed; passing &SideFigures::work_cycles prints that
  // side's work cycles, or "-" when the group is absent on that side.
  return side ? std::to_string((*side).*figure) : std::string("-");
}

std::string imbalance_text(const std::optional<kiv_profile::SideFigures>& side) {
  // Two decimals, so an imbalance of 1.5 prints as "1.50".
  return side ? fmt::format("{:.2f}", side->imbalance) : std::string("-");
}

std::string tile_text(const std::optional<kiv_profile::SideFigures>& side) {
  return side ? std::to_string(side->critical_tile) : std::string("-");
}

std::string percent_text(const std::optional<double>& percent) {
  // The sign is always printed, so 3.5 prints as "+3.50" and a drop shows its minus.
  return percent ? fmt::format("{:+.2f}", *percent) : std::string("-");
}

std::string p_text(const std::optional<double>& p) {
  // Up to four significant digits with trailing zeros dropped, so 0.5 prints as "0.5" and 0.00001
  // as "1e-05".
  return p ? fmt::format("{:.4g}", *p) : std::string("-");
}

std::string text_report(const kiv_profile::Comparison& c) {
  using kiv_profile::SideFigures;
  std::string out;
  // One line per side: how many runs it had, and the median span and matched figures over those
  // runs.
  const auto side_line = [&](std::string_view name, const kiv_profile::SideRuns& side) {
    fmt::format_to(std::back_inserter(out), "side={} runs={} spanCycles={} matched={}\n", name,
                   side.paths.size(), side.span_median, side.matched_median);
  };
  side_line("base", c.base);
  side_line("new", c.next);
  // The {:+} field forces a sign on the total change, so a growth of 40 cycles prints "+40".
  fmt::format_to(std::back_inserter(out),
                 "total status={} baseSpan={} newSpan={} change={:+} percent={} p={}\n",
                 kiv_profile::status_name(c.total.status), c.total.base, c.total.next,
                 c.total.change, percent_text(c.total.percent), p_text(c.total.p));
  // Warnings are quoted, so text with spaces cannot break the key=value reading of the line.
  for (const std::string& warning : c.warnings) {
    out += "warning=";
    kiv_support::append_quoted(out, warning);
    out += '\n';
  }
  // Each group's line repeats the comparison's single metric name; the figures of a side the group
  // lacks print "-", and " shifted" is appended only when the group is flagged as shifted.
  for (const kiv_profile::GroupChange& g : c.groups) {
    out += "name=";
    kiv_support::append_quoted(out, g.name);
    fmt::format_to(
        std::back_inserter(out),
        " status={} metric={} change={:+} percent={} p={} baseCritical={} "
        "newCritical={} baseSpan={} newSpan={} baseWork={} newWork={} "
        "baseImbalance={} newImbalance={} baseCriticalTile={} newCriticalTile={}{}\n",
        kiv_profile::status_name(g.status),
        kiv_support::name_of(kiv_profile::kDiffMetricNames, c.metric), g.change,
        percent_text(g.percent), p_text(g.p), side_text(g.base, &SideFigures::critical_tile_cycles),
        side_text(g.next, &SideFigures::critical_tile_cycles),
        side_text(g.base, &SideFigures::phase_cycles),
        side_text(g.next, &SideFigures::phase_cycles), side_text(g.base, &SideFigures::work_cycles),
        side_text(g.next, &SideFigures::work_cycles), imbalance_text(g.base),
        imbalance_text(g.next), tile_text(g.base), tile_text(g.next), g.shifted ? " shifted" : "");
  }
  return out;
}

}  // namespace

// 0 when the command ran, whatever changed; kExitRegressed with --fail-on-regression when the
// whole run or a group regressed.
StatusResult run(const ProfileDiff& command) {
  // The base side is read completely before any new profile is opened; if a base read fails, no
  // new profile is read at all.
  KIV_TRY(const std::vector<kiv_profile::RunFigures> base,
          read_side(command.base, command.base_runs, command.query));
  KIV_TRY(const std::vector<kiv_profile::RunFigures> next,
          read_side(command.new_profile, command.new_runs, command.query));
  const kiv_profile::Comparison comparison = kiv_profile::compare_runs(base, next, command.options);

  // Outputs are written in a fixed order: the page, then Markdown, then JUnit, then the printed
  // report. A failed write returns at once, so nothing after it is written.
  if (command.html) {
    const std::string page = render_diff_html(comparison, command.query.group_by);
    auto written = kiv_support::write_file(
        *command.html, {reinterpret_cast<const uint8_t*>(page.data()), page.size()});
    if (!written) {
      return kiv_support::err(kiv_support::with_context(
          fmt::format("write {}", display_path(*command.html)), std::move(written).error()));
    }
  }
  // The CI forms: the Markdown summary and the JUnit report.
  for (const auto& [path, render] :
       {std::pair{&command.markdown, &diff_markdown}, std::pair{&command.junit, &diff_junit}}) {
    // Each pair holds the optional path and its renderer; a form whose option was not given is
    // skipped.
    if (!*path) continue;
    const std::string text = render(comparison, command.query.group_by);
    auto written = kiv_support::write_file(
        **path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!written) {
      return kiv_support::err(kiv_support::with_context(
          fmt::format("write {}", display_path(**path)), std::move(written).error()));
    }
  }
  // The newline is added only to JSON, because text_report already ends every line with one.
  auto printed =
      print_result(command.json ? kiv_profile::to_json(comparison, command.query.group_by) + "\n"
                                : text_report(comparison));
  if (!printed) return kiv_support::err(std::move(printed).error());
  // The report is printed first, so a regression still shows its details before the nonzero status
  // is returned.
  return command.fail_on_regression && comparison.regressed ? kExitRegressed : 0;
}

}  // namespace kiv_veded
