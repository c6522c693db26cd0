// kiv-cli(1) as the build wrote it: groff and man render it without a warning, and every
// subcommand's section shows each of its arguments with its value name, default, closed list
// and environment variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/argument_table.h"
#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tests/testkit/terminal.h"

namespace kiv_veded {
namespace {

using kiv_testkit::find_program;
using kiv_testkit::run_process;

const std::string kPage = std::string(KIV_DOCS_DIR) + "/kiv-cli.1";

TEST(ManualPage, RendersWithoutWarnings) {
  auto groff = find_program("groff");
  auto man = find_program("man");
  if (!groff || !man) GTEST_SKIP() << "groff or man is not installed";
  auto checked = run_process(*groff, {"-ww", "-z", "-man", "-Tutf8", kPage});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");
  kiv_testkit::ProcessOptions options;
  options.env = {{"MANPAGER", "cat"}, {"MANWIDTH", "80"}};
  auto shown = run_process(*man, {"--warnings", "-l", kPage}, options);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_NE(shown.out.find("kiv-cli - low-level tools for KIV accelerator devices"),
            std::string::npos);
}

// The page as plain text on lines long enough that nothing wraps or is hyphenated.
std::string rendered_page() {
  auto groff = find_program("groff");
  if (!groff) return {};
  auto text = run_process(*groff, {"-man", "-Tascii", "-rLL=2000n", "-P-cbou", kPage});
  EXPECT_EQ(text.status, 0) << text.err;
  return text.out;
}

// The text of one subcommand's section: from its heading to the next heading.
std::string section(const std::string& page, std::string_view name) {
  const std::string heading = "\n   " + std::string(name) + "\n";
  size_t start = page.find(heading);
  if (start == std::string::npos) return {};
  size_t end = page.find("\n   ", start + heading.size());
  while (end != std::string::npos && page[end + 4] == ' ') end = page.find("\n   ", end + 1);
  end = std::min(end, page.find("\nEXIT STATUS\n"));
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Where a paragraph tagged `tag` starts: the tag alone on its line, or a short tag followed by
// its text on the same line.
size_t tagged(const std::string& text, const std::string& tag) {
  size_t at = text.find("\n       " + tag + "\n");
  return at != std::string::npos ? at : text.find("\n       " + tag + " ");
}

TEST(ManualPage, ShowsEveryArgumentOfEverySubcommand) {
  const std::string page = rendered_page();
  if (page.empty()) GTEST_SKIP() << "groff is not installed";
  for (const Subcommand& sub : subcommands()) {
    const std::string text = section(page, sub.name);
    ASSERT_FALSE(text.empty()) << sub.name;
    EXPECT_NE(text.find("kiv-cli " + std::string(sub.name)), std::string::npos) << sub.name;
    EXPECT_NE(text.find(sub.about), std::string::npos) << sub.name;
    for (const Argument& a : sub.arguments) {
      std::string tag(a.names);
      if (size_t comma = tag.find(','); comma != std::string::npos) tag.replace(comma, 1, ", ");
      if (a.form == Argument::Form::Option || a.form == Argument::Form::Repeated) {
        tag += " " + std::string(a.value_name);
      }
      if (a.form == Argument::Form::Positionals) tag += "...";
      const std::string where = std::string(sub.name) + " " + std::string(a.names);
      size_t at = a.form == Argument::Form::Trailing ? tagged(text, "-- " + tag + "...")
                                                     : tagged(text, tag);
      ASSERT_NE(at, std::string::npos) << where;
      // The argument's own paragraph, up to the next tag.
      const std::string own = text.substr(at, text.find("\n\n", at + 1) - at);
      EXPECT_NE(own.find(a.about), std::string::npos) << where;
      if (!a.default_value.empty()) {
        EXPECT_NE(own.find("Default: " + std::string(a.default_value) + "."), std::string::npos)
            << where;
      }
      if (!a.environment.empty()) {
        EXPECT_NE(own.find("Environment: " + std::string(a.environment) + "."), std::string::npos)
            << where;
      }
      for (std::string_view value : a.allowed) {
        EXPECT_NE(own.find(" " + std::string(value)), std::string::npos) << where << " " << value;
      }
    }
  }
  for (const char* heading : {"EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_NE(page.find("\n" + std::string(heading) + "\n"), std::string::npos) << heading;
  }
  for (const char* variable :
       {"KIV_LOG", "KIV_LOG_FORMAT", "NO_COLOR", "NO_PROGRESS", "KIV_BACKTRACE", "KIV_KERNEL_CACHE",
        "XDG_CACHE_HOME", "HOME", "TMPDIR"}) {
    EXPECT_NE(tagged(page, variable), std::string::npos) << variable;
  }
}

}  // namespace
}  // namespace kiv_veded
