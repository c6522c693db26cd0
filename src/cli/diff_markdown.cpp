// The Markdown summary of diff_markdown.h. The table's columns are one list of headers,
// alignments and cell texts, so a column is added in one place. Numbers are written as the text
// form writes them; a missing value is "-". The base, new, change and percent columns are of the
// comparison's metric; the span and the work beside them show at once which figure moved.
#include "cli/diff_markdown.h"

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <iterator>

#include "support/enum_names.h"
#include "support/text.h"

namespace kiv_veded {

namespace {

using kiv_profile::DiffStatus;
using kiv_profile::GroupChange;
using kiv_profile::SideFigures;

// A shape beside the status word: the row reads the same in print, without colour.
std::string_view status_mark(DiffStatus status) {
  // The switch has no default, so a compiler can warn when a status is added without a mark.
  switch (status) {
    case DiffStatus::Regressed:
      return "▲";
    case DiffStatus::Improved:
      return "▼";
    case DiffStatus::Inconclusive:
      return "?";
    case DiffStatus::Unchanged:
      return "=";
    case DiffStatus::Added:
      return "+";
    case DiffStatus::Removed:
      return "−";  // U+2212, the minus sign
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string figure(const std::optional<SideFigures>& side, uint64_t SideFigures::*member) {
  return side ? std::to_string((*side).*member) : std::string("-");
}

// "base → new" of one figure.
std::string both(const GroupChange& g, uint64_t SideFigures::*member) {
  return figure(g.base, member) + " → " + figure(g.next, member);
}

std::string percent_text(std::optional<double> percent) {
  return percent ? fmt::format("{:+.2f}%", *percent) : std::string("-");
}

std::string p_text(std::optional<double> p) {
  return p ? fmt::format("{:.4g}", *p) : std::string("-");
}

// "operation" as a column header: "Operation".
std::string header_name(std::string_view group_by) {
  // Escapes first, then capitalises only an ASCII lowercase first byte; a name starting with
  // punctuation begins with a backslash and is left as it is.
  std::string name;
  append_markdown_text(name, group_by);
  if (!name.empty() && std::islower(static_cast<unsigned char>(name[0])) != 0)
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// The alignment is the cell of the delimiter row: ":--" left, "--:" right, ":-:" centred.
struct Column {
  std::string header;  // Markdown, already escaped
  std::string_view alignment;
  std::function<std::string(const GroupChange&)> cell;  // likewise
};

// The order of this list is the order of the columns; each cell function is called once per group
// row.
std::vector<Column> columns(std::string_view group_by, kiv_profile::DiffMetric metric) {
  const std::string_view metric_name = kiv_support::name_of(kiv_profile::kDiffMetricNames, metric);
  uint64_t SideFigures::*const of_metric = kiv_profile::metric_figure(metric);
  const auto tile = [](const std::optional<SideFigures>& side) {
    return side ? std::to_string(side->critical_tile) : std::string("-");
  };
  return {
      {header_name(group_by), ":--",
       [](const GroupChange& g) {
         // The asterisks are Markdown, left unescaped, so an empty name shows as italic "(empty)"
         // instead of a blank cell.
         if (g.name.empty()) return std::string("*(empty)*");
         std::string out;
         append_markdown_text(out, g.name);
         return out;
       }},
      {"Status", ":--",
       [](const GroupChange& g) {
         return fmt::format("{} {}{}", status_mark(g.status), kiv_profile::status_name(g.status),
                            g.shifted ? ", shifted" : "");
       }},
      {fmt::format("Base {}", metric_name),
       "--:", [of_metric](const GroupChange& g) { return figure(g.base, of_metric); }},
      {fmt::format("New {}", metric_name),
       "--:", [of_metric](const GroupChange& g) { return figure(g.next, of_metric); }},
      {"Change", "--:", [](const GroupChange& g) { return fmt::format("{:+}", g.change); }},
      {"Change %", "--:", [](const GroupChange& g) { return percent_text(g.percent); }},
      {"p", "--:", [](const GroupChange& g) { return p_text(g.p); }},
      {"Span", "--:", [](const GroupChange& g) { return both(g, &SideFigures::phase_cycles); }},
      {"Work", "--:", [](const GroupChange& g) { return both(g, &SideFigures::work_cycles); }},
      {"Critical tile",
       ":-:", [tile](const GroupChange& g) { return tile(g.base) + " → " + tile(g.next); }},
  };
}

// Equal counts of 3 give "3 runs a side"; 1 and 2 give "1 base run, 2 new runs".
void append_runs(std::string& out, const kiv_profile::Comparison& c) {
  const size_t base = c.base.paths.size(), next = c.next.paths.size();
  if (base == next) {
    fmt::format_to(std::back_inserter(out), "{} run{} a side", base, base == 1 ? "" : "s");
    return;
  }
  fmt::format_to(std::back_inserter(out), "{} base run{}, {} new run{}", base, base == 1 ? "" : "s",
                 next, next == 1 ? "" : "s");
}

}  // namespace

// Escapes every ASCII punctuation byte, including "|", so text cannot split a table cell or start
// emphasis or a link. Bytes from 0x80 up are copied as they are, after lossy_utf8 has made them
// well-formed.
void append_markdown_text(std::string& out, std::string_view text) {
  const std::string valid = kiv_support::lossy_utf8(text);
  for (const char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // U+2400 + c, or U+2421 for DEL: three bytes E2 90 xx.
      const unsigned picture = u == 0x7F ? 0x21 : u;
      out += '\xE2';
      out += static_cast<char>(0x90);
      out += static_cast<char>(0x80 | picture);
    } else if (u < 0x80 && std::ispunct(u) != 0) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

std::string diff_markdown(const kiv_profile::Comparison& c, kiv_profile::GroupBy grouping) {
  const std::string_view group_by = kiv_support::name_of(kiv_profile::kGroupByNames, grouping);
  std::string out = "### profile-diff by ";
  append_markdown_text(out, group_by);
  out += "\n\n";

  const kiv_profile::TotalChange& total = c.total;
  fmt::format_to(std::back_inserter(out),
                 "**Whole run:** {} {}, span {} → {} cycles, {:+} ({}), p {}; ",
                 status_mark(total.status), kiv_profile::status_name(total.status), total.base,
                 total.next, total.change, percent_text(total.percent), p_text(total.p));
  append_runs(out, c);
  fmt::format_to(std::back_inserter(out), "; groups judged on {}.\n\n",
                 kiv_support::name_of(kiv_profile::kDiffMetricNames, c.metric));

  for (const std::string& warning : c.warnings) {
    out += "- **Warning:** ";
    append_markdown_text(out, warning);
    out += '\n';
  }
  // The blank line that ends the warning list is written only when there is a list.
  if (!c.warnings.empty()) out += '\n';

  // Without groups the summary ends after the whole-run line and any warnings, with no table.
  if (c.groups.empty()) {
    out += "No groups to compare.\n";
    return out;
  }
  const std::vector<Column> table = columns(group_by, c.metric);
  // Header row, delimiter row, then one row per group; each cell is written as "| text " and each
  // row is closed by "|".
  for (const Column& column : table) out += "| " + column.header + ' ';
  out += "|\n";
  for (const Column& column : table) {
    out += '|';
    out += column.alignment;
  }
  out += "|\n";
  for (const GroupChange& g : c.groups) {
    for (const Column& column : table) out += "| " + column.cell(g) + ' ';
    out += "|\n";
  }
  return out;
}

}  // namespace kiv_veded
