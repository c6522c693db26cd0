// The Markdown summary of diff_markdown.h. The table's columns are one list of headers,
// alignments and cell texts, so a column is added in one place. Numbers are written as the text
// form writes them; a missing value is "-".
#include "cli/diff_markdown.h"

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <iterator>

#include "support/text.h"

namespace kiv_veded {

namespace {

using kiv_profile::DiffStatus;
using kiv_profile::GroupChange;
using kiv_profile::SideFigures;

// A shape beside the status word: the row reads the same in print, without colour.
std::string_view status_mark(DiffStatus status) {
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

struct Column {
  std::string_view header;  // "" takes the grouping's name
  std::string_view alignment;
  std::function<std::string(const GroupChange&)> cell;  // Markdown, already escaped
};

std::vector<Column> columns() {
  return {
      {"", ":--",
       [](const GroupChange& g) {
         if (g.name.empty()) return std::string("*(empty)*");
         std::string out;
         append_markdown_text(out, g.name);
         return out;
       }},
      {"Status", ":--",
       [](const GroupChange& g) {
         return fmt::format("{} {}", status_mark(g.status), kiv_profile::status_name(g.status));
       }},
      {"Base span",
       "--:", [](const GroupChange& g) { return figure(g.base, &SideFigures::phase_cycles); }},
      {"New span",
       "--:", [](const GroupChange& g) { return figure(g.next, &SideFigures::phase_cycles); }},
      {"Change", "--:", [](const GroupChange& g) { return fmt::format("{:+}", g.change); }},
      {"Change %", "--:", [](const GroupChange& g) { return percent_text(g.percent); }},
      {"p", "--:",
       [](const GroupChange& g) { return g.p ? fmt::format("{:.4g}", *g.p) : std::string("-"); }},
      {"Work", "--:", [](const GroupChange& g) { return both(g, &SideFigures::work_cycles); }},
      {"Critical tile", ":-:",
       [](const GroupChange& g) {
         const auto tile = [](const std::optional<SideFigures>& side) {
           return side ? std::to_string(side->critical_tile) : std::string("-");
         };
         return tile(g.base) + " → " + tile(g.next);
       }},
  };
}

std::string header_name(std::string_view group_by) {
  std::string name(group_by);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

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

std::string diff_markdown(const kiv_profile::Comparison& c, std::string_view group_by) {
  std::string out = "### profile-diff by ";
  append_markdown_text(out, group_by);
  out += "\n\n";

  const int64_t change =
      static_cast<int64_t>(c.next.span_median) - static_cast<int64_t>(c.base.span_median);
  fmt::format_to(std::back_inserter(out), "**Whole run:** span {} → {} cycles, {:+} ({}); ",
                 c.base.span_median, c.next.span_median, change,
                 c.base.span_median == 0 ? std::string("-")
                                         : percent_text(100.0 * static_cast<double>(change) /
                                                        static_cast<double>(c.base.span_median)));
  append_runs(out, c);
  out += ".\n\n";

  for (const std::string& warning : c.warnings) {
    out += "- **Warning:** ";
    append_markdown_text(out, warning);
    out += '\n';
  }
  if (!c.warnings.empty()) out += '\n';

  if (c.groups.empty()) {
    out += "No groups to compare.\n";
    return out;
  }
  const std::vector<Column> table = columns();
  for (const Column& column : table) {
    out += "| ";
    out += column.header.empty() ? header_name(group_by) : std::string(column.header);
    out += ' ';
  }
  out += "|\n";
  for (const Column& column : table) {
    out += '|';
    out += column.alignment;
  }
  out += "|\n";
  for (const GroupChange& g : c.groups) {
    for (const Column& column : table) {
      out += "| ";
      out += column.cell(g);
      out += ' ';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace kiv_veded
