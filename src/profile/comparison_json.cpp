// The JSON form of a Comparison, as profile-diff prints it and its page embeds it: written with
// the reports' pretty writer (pretty_json.h), members in a fixed order, every key always present
// and a missing figure as null.
#include "profile/comparison_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "profile/pretty_json.h"
#include "support/enum_names.h"

namespace kiv_profile {

namespace {

void write_side_runs(PrettyWriter& w, const SideRuns& side) {
  w.begin_object();
  w.key("runs");
  w.value(uint64_t{side.paths.size()});
  w.key("paths");
  w.begin_array();
  for (const std::string& path : side.paths) w.value(std::string_view(path));
  w.end_array();
  w.key("spanCycles");
  w.begin_array();
  for (const uint64_t span : side.span_cycles) w.value(span);
  w.end_array();
  w.key("matchedSampleCounts");
  w.begin_array();
  for (const uint64_t matched : side.matched_sample_counts) w.value(matched);
  w.end_array();
  w.end_object();
}

void write_side(PrettyWriter& w, const std::optional<SideFigures>& side) {
  if (!side) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("phaseCycles");
  w.value(side->phase_cycles);
  w.key("workCycles");
  w.value(side->work_cycles);
  w.key("criticalTileCycles");
  w.value(side->critical_tile_cycles);
  w.key("sampleCount");
  w.value(side->sample_count);
  w.key("tileCount");
  w.value(side->tile_count);
  w.key("p95Cycles");
  w.value(side->p95_cycles);
  w.key("maximumCycles");
  w.value(side->maximum_cycles);
  w.key("imbalance");
  w.value(side->imbalance);
  w.key("criticalTile");
  w.value(uint64_t{side->critical_tile});
  w.end_object();
}

void write_optional(PrettyWriter& w, const std::optional<double>& value) {
  if (value) {
    w.value(*value);
  } else {
    w.null();
  }
}

void write_total(PrettyWriter& w, const TotalChange& total) {
  w.begin_object();
  w.key("status");
  w.value(status_name(total.status));
  w.key("base");
  w.value(total.base);
  w.key("new");
  w.value(total.next);
  w.key("change");
  w.value(total.change);
  w.key("percent");
  write_optional(w, total.percent);
  w.key("p");
  write_optional(w, total.p);
  w.end_object();
}

}  // namespace

std::string to_json(const Comparison& comparison, GroupBy group_by) {
  PrettyWriter w;
  w.begin_object();
  w.key("version");
  w.value(uint64_t{2});
  w.key("groupBy");
  w.value(kiv_support::name_of(kGroupByNames, group_by));
  w.key("metric");
  w.value(kiv_support::name_of(kDiffMetricNames, comparison.metric));
  w.key("base");
  write_side_runs(w, comparison.base);
  w.key("new");
  write_side_runs(w, comparison.next);
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : comparison.warnings) w.value(std::string_view(warning));
  w.end_array();
  w.key("total");
  write_total(w, comparison.total);
  w.key("groups");
  w.begin_array();
  for (const GroupChange& g : comparison.groups) {
    w.begin_object();
    w.key("name");
    w.value(std::string_view(g.name));
    w.key("dimensions");
    w.begin_object();
    for (const auto& [key, value] : g.dimensions) {
      w.key(key);
      w.value(std::string_view(value));
    }
    w.end_object();
    w.key("status");
    w.value(status_name(g.status));
    w.key("base");
    write_side(w, g.base);
    w.key("new");
    write_side(w, g.next);
    w.key("change");
    w.value(g.change);
    w.key("percent");
    write_optional(w, g.percent);
    w.key("shareChange");
    w.value(g.share_change);
    w.key("p");
    write_optional(w, g.p);
    w.key("shifted");
    w.value(g.shifted);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace kiv_profile
