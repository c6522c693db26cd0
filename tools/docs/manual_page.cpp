// kiv-cli(1). Each subcommand's synopsis and argument list come from the argument table (value
// names, defaults, closed lists, environment variables and the one-line descriptions kept beside
// each row); the sections about the whole program (exit statuses, environment, files, examples)
// are written here, with the statuses, variables and paths taken from the code that uses them. The
// page uses only the man macros that groff and mandoc both check cleanly.
#include <fmt/format.h>

#include <string_view>

#include "cli/argument_table.h"
#include "cli/exit_status.h"
#include "cli/progress_line.h"
#include "cli/tracing.h"
#include "elf/kernel_cache.h"
#include "support/report.h"
#include "tools/docs/command_docs.h"

namespace kiv_docs {

namespace {

using kiv_veded::Argument;
using Form = Argument::Form;

// Running text: a backslash is the escape character, and a line may not open with a control
// character.
std::string text(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// What a user types (option names, values, commands): hyphens are minus signs, so that the text
// can be copied from the rendered page, and \% keeps the word from being hyphenated.
std::string literal(std::string_view in) {
  std::string out = "\\%";
  for (char c : text(in)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// "-o, --output" from "-o,--output".
std::string option_names(std::string_view names) {
  std::string out;
  for (size_t start = 0; start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) comma = names.size();
    if (!out.empty()) out += ", ";
    out += "\\fB" + literal(names.substr(start, comma - start)) + "\\fR";
    start = comma + 1;
  }
  return out;
}

bool is_positional(const Argument& a) {
  return a.form == Form::Positional || a.form == Form::Positionals;
}

// One argument as the synopsis shows it.
std::string synopsis_item(const Argument& a) {
  const std::string value = "\\fI" + literal(a.value_name) + "\\fR";
  const std::string name = "\\fB" + literal(a.key()) + "\\fR";
  switch (a.form) {
    case Form::Positional:
      return "\\fI" + literal(a.names) + "\\fR";
    case Form::Positionals:
      return "\\fI" + literal(a.names) + "\\fR...";
    case Form::Flag:
      return "[" + name + "]";
    case Form::Repeated:
      return "[" + name + "\\ " + value + "]...";
    case Form::Trailing:
      return "[\\fB\\-\\-\\fR\\ \\fI" + literal(a.names) + "\\fR...]";
    case Form::Option:
      break;
  }
  // An option whose environment variable can stand in for it is not required on the line.
  if (a.required && a.environment.empty()) return name + "\\ " + value;
  return "[" + name + "\\ " + value + "]";
}

void subcommand_section(std::string& out, const kiv_veded::Subcommand& sub) {
  fmt::format_to(std::back_inserter(out), ".SS {}\n", literal(sub.name));
  // The synopsis: positionals in order, then the options in table order.
  out += ".B kiv\\-cli " + literal(sub.name) + "\n";
  std::string line;
  for (const Argument& a : sub.arguments)
    if (is_positional(a)) line += synopsis_item(a) + " ";
  for (const Argument& a : sub.arguments)
    if (!is_positional(a) && a.form != Form::Trailing) line += synopsis_item(a) + " ";
  if (const Argument* t = sub.trailing()) line += synopsis_item(*t);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line + "\n.PP\n" + text(sub.about) + ".\n";

  for (const Argument& a : sub.arguments) {
    out += ".TP\n";
    switch (a.form) {
      case Form::Positional:
      case Form::Positionals:
        out += "\\fI" + literal(a.names) + "\\fR" + (a.form == Form::Positionals ? "..." : "");
        break;
      case Form::Trailing:
        out += "\\fB\\-\\-\\fR \\fI" + literal(a.names) + "\\fR...";
        break;
      case Form::Flag:
        out += option_names(a.names);
        break;
      case Form::Option:
      case Form::Repeated:
        out += option_names(a.names) + " \\fI" + literal(a.value_name) + "\\fR";
        break;
    }
    out += '\n';
    out += text(a.about);
    // One sentence per line, as roff wants it.
    if (a.form == Form::Repeated) out += "\nMay be given more than once.";
    if (a.form == Form::Option && a.required && a.environment.empty()) out += "\nRequired.";
    if (a.form == Form::Option && a.required && !a.environment.empty()) {
      out += fmt::format("\nRequired, unless \\fB{}\\fR is set.", literal(a.environment));
    }
    if (!a.allowed.empty()) {
      out += "\nOne of";
      for (size_t i = 0; i < a.allowed.size(); ++i) {
        out += fmt::format("{} \\fB{}\\fR", i == 0 ? "" : (i + 1 == a.allowed.size() ? " or" : ","),
                           literal(a.allowed[i]));
      }
      out += ".";
    }
    if (!a.default_value.empty()) {
      out += fmt::format("\nDefault: \\fB{}\\fR.", literal(a.default_value));
    }
    if (!a.environment.empty()) {
      out += fmt::format("\nEnvironment: \\fB{}\\fR.", literal(a.environment));
    }
    out += "\n";
  }
  if (!sub.footer.empty()) out += ".PP\n" + text(sub.footer) + "\n";
}

constexpr std::string_view kDescription = R"(.SH DESCRIPTION
.B kiv\-cli
is one program of low\-level tools for KIV accelerator devices and the software that runs on
them.
It compiles kernels through the Tamber SDK with a kernel cache, inspects and links kernel
objects, inspects application packages, reads, queries, compares and renders cycle profiles, and
drives a device through its kernel driver: probes it, loads an application onto its tiles and
plays the host side of the application's host\-exchange calls.
.PP
Results go to standard output as \fBkey=value\fR lines or pretty\-printed JSON; log lines go to
standard output too, in the order they are written.
Failures are reported on standard error.
While a long piece of work runs (a load, a host run, rendering or exporting a profile, decoding
a package), a one\-line progress display is drawn on standard error when it is a terminal.
.PP
Every subcommand accepts \fB\-h\fR and \fB\-\-help\fR; \fB\-V\fR or \fB\-\-version\fR prints the
version.
Numbers given as \fB\-\-base\fR or \fB\-\-symbol\fR addresses accept decimal or \fB0x\fR
hexadecimal; every other number is decimal.
)";

// The sections about the whole program; the variables, statuses and paths come from the code
// that reads or returns them (trailer() fills them in).
constexpr std::string_view kTrailer = R"(.SH EXIT STATUS
.TP
.B 0
The subcommand completed.
.TP
.B {failure}
The subcommand failed; the error report is on standard error.
.TP
.B {usage}
The command line was not understood (a usage error).
.TP
.B {regressed}
\fBprofile\-diff \-\-fail\-on\-regression\fR found a group that regressed.
.SH ENVIRONMENT
.TP
.B {log}
The log filter: comma\-separated directives, each a bare level (\fBtrace\fR, \fBdebug\fR,
\fBinfo\fR, \fBwarn\fR, \fBerror\fR, \fBoff\fR) for every module or \fImodule\fB=\fIlevel\fR for
one, as in \fBinfo,kiv_driver=trace\fR.
Unset or not understood, \fBinfo\fR.
.TP
.B {log_format}
\fBjson\fR writes one JSON object per log line; anything else writes text lines.
.TP
.B {no_colour}
Set to a non\-empty value, text log lines carry no colour escapes.
.TP
.B {no_progress}
Set to a non\-empty value, no progress display is drawn.
.TP
.B {backtrace}
Set to \fB1\fR, an error report ends with a backtrace.
{option_variables}.TP
.B {cache}
The kernel cache directory.
.TP
{cache_fallbacks}
Where the kernel cache is when \fB{cache}\fR is not set; see \fBFILES\fR.
.SH FILES
.TP
.I /dev/kiv0
The device node that \fB\-\-device\fR names by default.
A \fB\-\-device\fR of \fBsim:\fR or \fBsim:\fIOPTIONS\fR selects the simulated device instead.
.TP
{cache_paths}
The kernel cache: the first of these whose variable is set and not empty (\fI{temporary}\fR when
\fB{last}\fR is not).
It holds one directory per SHA\-256 key over the source, the target, the flags and the SDK tools;
compiling the same source again with the same tools and flags runs no tool.
.SH EXAMPLES
Link a kernel object into a tile image:
.PP
.RS
.EX
kiv\-cli object\-link kernel.o \-o image.bin \-\-entry main \-\-symbol host_call=0x4c100
.EE
.RE
.PP
Show the two kernels that took the most cycles, then the phases as JSON:
.PP
.RS
.EX
kiv\-cli profile\-query run.prof \-\-limit 2
KIV_LOG=off kiv\-cli profile\-query run.prof \-\-group\-by phase \-\-json
.EE
.RE
.PP
Render a profile as a page, and export it for the trace viewers:
.PP
.RS
.EX
kiv\-cli profile\-render run.prof \-o run.html
kiv\-cli profile\-export run.prof \-o run.trace.json.gz
.EE
.RE
.PP
Compile a kernel with the SDK in \fI/opt/tamber\fR, passing a flag to the compiler:
.PP
.RS
.EX
kiv\-cli kernel\-compile src/conv.c out \-\-sdk /opt/tamber \-\- \-O3
.EE
.RE
.PP
Load an application onto the simulated device, then run one of its host calls:
.PP
.RS
.EX
kiv\-cli load app.kiv boot.elf config.bin \-\-device sim:
kiv\-cli host\-run app.kiv boot.elf config.bin \-\-device sim:package=app.kiv \e
    \-\-input scale=in.bin \-\-output scale=out.bin scale
.EE
.RE
)";

// A name set in bold or italics within a line: hyphens as minus signs, backslashes escaped.
std::string hyphens(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The environment variables that stand in for an option, from the argument table: the option's
// description up to its first comma or full stop, then where it applies.
std::string option_variables() {
  std::string out;
  for (const auto& sub : kiv_veded::subcommands()) {
    for (const Argument& a : sub.arguments) {
      if (a.environment.empty()) continue;
      const std::string_view what = a.about.substr(0, a.about.find_first_of(",."));
      out += fmt::format(".TP\n.B {}\n{} of \\fB{}\\fR when \\fB{}\\fR is not given.\n",
                         hyphens(a.environment), text(what), hyphens(sub.name), hyphens(a.key()));
    }
  }
  return out;
}

std::string trailer() {
  using kiv_elf::kCacheRoots;
  std::string fallbacks;
  std::string paths;
  for (const kiv_elf::CacheRoot& root : kCacheRoots) {
    const bool first = &root == &kCacheRoots.front();
    if (!first)
      fallbacks += fmt::format("{}.B {}", fallbacks.empty() ? "" : "\n.TQ\n", root.variable);
    paths += fmt::format("{}.I ${}{}{}", first ? "" : "\n.TQ\n", root.variable,
                         root.below.empty() ? "" : "/", hyphens(root.below));
  }
  return fmt::format(
      fmt::runtime(kTrailer), fmt::arg("failure", kiv_veded::kExitFailure),
      fmt::arg("usage", kiv_veded::kExitUsage), fmt::arg("regressed", kiv_veded::kExitRegressed),
      fmt::arg("log", kiv_veded::kLogVariable),
      fmt::arg("log_format", kiv_veded::kLogFormatVariable),
      fmt::arg("no_colour", kiv_veded::kNoColourVariable),
      fmt::arg("no_progress", kiv_veded::kNoProgressVariable),
      fmt::arg("backtrace", kiv_support::kBacktraceVariable),
      fmt::arg("option_variables", option_variables()),
      fmt::arg("cache", kCacheRoots.front().variable), fmt::arg("cache_fallbacks", fallbacks),
      fmt::arg("cache_paths", paths), fmt::arg("temporary", hyphens(kiv_elf::kTemporaryDirectory)),
      fmt::arg("last", kCacheRoots.back().variable));
}

}  // namespace

std::string manual_page() {
  std::string out = fmt::format(".TH KIV\\-CLI 1 \"\" \"kiv\\-cli {}\" \"User Commands\"\n",
                                literal(kiv_veded::program_version()));
  out +=
      ".SH NAME\nkiv\\-cli \\- low\\-level tools for KIV accelerator devices\n"
      ".SH SYNOPSIS\n.B kiv\\-cli\n\\fISUBCOMMAND\\fR [\\fIARGUMENTS\\fR]\n.br\n"
      ".B kiv\\-cli\n[\\fB\\-h\\fR | \\fB\\-\\-help\\fR | \\fB\\-V\\fR | \\fB\\-\\-version\\fR]\n";
  out += kDescription;
  out += ".SH SUBCOMMANDS\n";
  for (const auto& sub : kiv_veded::subcommands()) subcommand_section(out, sub);
  out += trailer();
  return out;
}

}  // namespace kiv_docs
