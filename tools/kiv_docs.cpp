// kiv-docs: writes kiv-cli's manual page or one of its shell completion scripts, built from the
// same argument table as the program's parser. The build runs it; it is not installed.
//
//   kiv-docs man|bash|zsh|fish OUTPUT
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "support/file.h"
#include "support/report.h"
#include "tools/docs/command_docs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kiv-docs man|bash|zsh|fish OUTPUT\n");
    return 2;
  }
  const std::string_view what = argv[1];
  std::string text;
  if (what == "man") {
    text = kiv_docs::manual_page();
  } else if (what == "bash") {
    text = kiv_docs::bash_completion();
  } else if (what == "zsh") {
    text = kiv_docs::zsh_completion();
  } else if (what == "fish") {
    text = kiv_docs::fish_completion();
  } else {
    std::fprintf(stderr, "kiv-docs: unknown document '%s'\n", argv[1]);
    return 2;
  }
  auto written = kiv_support::write_file(
      argv[2], std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!written) {
    std::fprintf(stderr, "kiv-docs: %s: %s\n", argv[2],
                 kiv_support::error_report(std::move(written).error()).c_str());
    return 1;
  }
  return 0;
}
