// The JUnit report of diff_junit.h, in the common form that JUnit readers share: <testsuites>
// around one <testsuite> with tests, failures, errors and skipped counts, test cases with a
// class name, a name and a time (0: nothing was timed), <failure message type> and <skipped
// message>. The warnings are the suite's properties; each case's figures are its <system-out>.
#include "cli/diff_junit.h"

#include <fmt/format.h>

#include <iterator>

#include "support/enum_names.h"
#include "support/text.h"

namespace kiv_veded {

namespace {

using kiv_profile::DiffStatus;
using kiv_profile::GroupChange;
using kiv_profile::SideFigures;

// The member pointer picks which figure to print; "-" when the group has no figures on that side,
// as for an added or removed group.
std::string figure(const std::optional<SideFigures>& side, uint64_t SideFigures::*member) {
  return side ? std::to_string((*side).*member) : std::string("-");
}

// Signed with two decimals: 3.456 gives "+3.46%".
std::string percent_text(std::optional<double> percent) {
  return percent ? fmt::format("{:+.2f}%", *percent) : std::string("-");
}

// Four significant digits: 0.000123456 gives "0.0001235".
std::string p_text(std::optional<double> p) {
  return p ? fmt::format("{:.4g}", *p) : std::string("-");
}

// The figures that judged the group, as a failure's message shows them.
std::string verdict(const GroupChange& g, kiv_profile::DiffMetric metric) {
  // Maps the comparison's metric to the figure it judged, so the message shows that figure's base
  // and new values.
  uint64_t SideFigures::*const of_metric = kiv_profile::metric_figure(metric);
  // With base 1000, new 1100, change 100 and percent 10, the middle reads "1000 -> 1100 cycles,
  // +100 (+10.00%)"; ", shifted" is appended only when the group is marked shifted.
  return fmt::format("{}: {} {} -> {} cycles, {:+} ({}), p={}{}",
                     kiv_profile::status_name(g.status),
                     kiv_support::name_of(kiv_profile::kDiffMetricNames, metric),
                     figure(g.base, of_metric), figure(g.next, of_metric), g.change,
                     percent_text(g.percent), p_text(g.p), g.shifted ? ", shifted" : "");
}

// Every figure of the group, one per line.
std::string details(const GroupChange& g, kiv_profile::DiffMetric metric) {
  const auto tile = [](const std::optional<SideFigures>& side) {
    return side ? std::to_string(side->critical_tile) : std::string("-");
  };
  const auto imbalance = [](const std::optional<SideFigures>& side) {
    return side ? fmt::format("{:.2f}", side->imbalance) : std::string("-");
  };
  const auto line = [&](std::string_view name, uint64_t SideFigures::*member) {
    return fmt::format("{} {} -> {}\n", name, figure(g.base, member), figure(g.next, member));
  };
  // The verdict line comes first, then one line per figure; the same text fills a failure's body
  // and every case's system-out.
  return verdict(g, metric) + "\n" +
         line("critical tile cycles", &SideFigures::critical_tile_cycles) +
         line("span cycles", &SideFigures::phase_cycles) +
         line("work cycles", &SideFigures::work_cycles) +
         line("samples", &SideFigures::sample_count) + line("tiles", &SideFigures::tile_count) +
         fmt::format("imbalance {} -> {}\ncritical tile {} -> {}\n", imbalance(g.base),
                     imbalance(g.next), tile(g.base), tile(g.next));
}

// Writes a leading space and escapes only the value, so names must be plain XML names.
void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_xml_escaped(out, value);
  out += '"';
}

void append_element_text(std::string& out, std::string_view element, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "<{}>", element);
  append_xml_escaped(out, text);
  fmt::format_to(std::back_inserter(out), "</{}>", element);
}

// Encodes only code points from 0x80 to 0xFFFF, in two or three bytes; callers pass U+2400 to
// U+241F and U+FFFD. U+2401 becomes E2 90 81.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  // Ill-formed UTF-8 is replaced first, so the loop below copies multibyte sequences byte by byte
  // without checking them.
  const std::string valid = kiv_support::lossy_utf8(text);
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    // Each case appends its entity or reference and skips the checks below.
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '\t':
        out += "&#9;";
        continue;
      case '\n':
        out += "&#10;";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(c);
    // The remaining C0 controls; 0x01 becomes U+2401, three bytes.
    if (u < 0x20) {
      append_utf8(out, 0x2400 + u);  // the control picture: XML 1.0 has no place for it
    } else if (u == 0xEF && i + 2 < valid.size() && valid[i + 1] == '\xBF' &&
               (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
      append_utf8(out, 0xFFFD);  // U+FFFE and U+FFFF are not characters
      // Skips the two continuation bytes just replaced.
      i += 2;
    } else {
      out += c;
    }
  }
}

std::string diff_junit(const kiv_profile::Comparison& c, kiv_profile::GroupBy grouping) {
  const std::string_view group_by = kiv_support::name_of(kiv_profile::kGroupByNames, grouping);
  // The whole run can only fail, never be skipped, so it adds at most one failure; skips come from
  // the groups alone.
  size_t failures = c.total.status == DiffStatus::Regressed ? 1 : 0, skipped = 0;
  for (const GroupChange& g : c.groups) {
    failures += g.status == DiffStatus::Regressed;
    skipped += g.status == DiffStatus::Added || g.status == DiffStatus::Removed;
  }
  // One case per group plus the whole run. Three groups, one regressed and one added, with a
  // regressed whole run give tests=4 failures=2 skipped=1.
  const size_t tests = c.groups.size() + 1;
  const std::string suite = fmt::format("profile-diff by {}", group_by);
  // Shared by <testsuites> and its single <testsuite>, whose totals are the same.
  const std::string counts =
      fmt::format(R"( tests="{}" failures="{}" errors="0" skipped="{}")", tests, failures, skipped);

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
  append_attribute(out, "name", "profile-diff");
  out += counts + ">\n  <testsuite";
  append_attribute(out, "name", suite);
  out += counts + " time=\"0\">\n    <properties>\n";
  const auto property = [&](std::string_view name, std::string_view value) {
    out += "      <property";
    append_attribute(out, "name", name);
    append_attribute(out, "value", value);
    out += "/>\n";
  };
  property("groupBy", group_by);
  property("metric", kiv_support::name_of(kiv_profile::kDiffMetricNames, c.metric));
  property("baseRuns", std::to_string(c.base.paths.size()));
  property("newRuns", std::to_string(c.next.paths.size()));
  // Each warning is its own property, all named "warning", in the comparison's order.
  for (const std::string& warning : c.warnings) property("warning", warning);
  out += "    </properties>\n";

  // The whole run: each run's span, the median per side.
  const kiv_profile::TotalChange& total = c.total;
  const std::string whole = fmt::format(
      "{}: span {} -> {} cycles, {:+} ({}), p={}", kiv_profile::status_name(total.status),
      total.base, total.next, total.change, percent_text(total.percent), p_text(total.p));
  out += "    <testcase";
  append_attribute(out, "classname", "profile-diff");
  append_attribute(out, "name", "whole run");
  out += " time=\"0\">";
  // The whole run's failure carries only a message; its figures are in system-out below.
  if (total.status == DiffStatus::Regressed) {
    out += "<failure";
    append_attribute(out, "type", "regressed");
    append_attribute(out, "message", whole);
    out += "/>";
  }
  append_element_text(out, "system-out",
                      fmt::format("{}\nbase runs {}, new runs {}\n", whole, c.base.paths.size(),
                                  c.next.paths.size()));
  out += "</testcase>\n";

  const std::string classname = fmt::format("profile-diff.{}", group_by);
  for (const GroupChange& g : c.groups) {
    out += "    <testcase";
    append_attribute(out, "classname", classname);
    append_attribute(out, "name", g.name);
    out += " time=\"0\">";
    if (g.status == DiffStatus::Regressed) {
      out += "<failure";
      append_attribute(out, "type", "regressed");
      append_attribute(out, "message", verdict(g, c.metric));
      // A regressed group's failure has the details as its body as well as in system-out.
      out += '>';
      append_xml_escaped(out, details(g, c.metric));
      out += "</failure>";
    } else if (g.status == DiffStatus::Added || g.status == DiffStatus::Removed) {
      out += "<skipped";
      append_attribute(out, "message",
                       g.status == DiffStatus::Added ? "added: only in the new runs"
                                                     : "removed: only in the base runs");
      out += "/>";
    }
    append_element_text(out, "system-out", details(g, c.metric));
    out += "</testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace kiv_veded
