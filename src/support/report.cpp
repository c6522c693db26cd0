/*
 * Builds the text printed when a subcommand fails. error_report walks the error's source() chain,
 * collecting each cause's message, and lays them out under the outer message. append_indented
 * keeps a multi-line cause aligned under its first line. backtrace_section adds the captured stack
 * frames only when the environment variable asks for them.
 */
#include "support/report.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kiv_support {
namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // For "a\nb" with indent "    " this appends "a\n    b"; every line feed is kept and followed by
  // the indent.
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string error_report(const ErrorBase& error) {
  std::string out = error.message();
  std::vector<std::string> causes;
  // Every message is collected before any is written, because the layout depends on whether there
  // is one cause or several.
  for (const ErrorBase* cause = error.source(); cause != nullptr; cause = cause->source()) {
    causes.push_back(cause->message());
  }
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0], "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    // "{:>5}" right-aligns the index in five columns, so cause 0 starts "    0: " and the
    // seven-space continuation indent lines up under its text.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

std::string backtrace_section() {
  const char* flag = std::getenv(kBacktraceVariable);
  // Unset, empty or exactly "0" all turn the section off; any other value turns it on.
  if (flag == nullptr || *flag == 0 || std::strcmp(flag, "0") == 0) return {};
  void* frames[64];
  int count = ::backtrace(frames, 64);
  std::string out = "\n\nVeded backtrace:";
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    out += fmt::format("\n{:>4}: {}", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

}  // namespace kiv_support
