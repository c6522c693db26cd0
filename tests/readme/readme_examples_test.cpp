// The README's examples, run as a reader would run them and compared with what the README shows,
// so that the README cannot drift from the program. An example is a line "    $ COMMAND" of an
// indented block (a COMMAND line ending in "\" goes on to the next line) and the block's lines
// after it, up to the next "$" line, are its output. Each command runs in /bin/sh, standard
// error joined to standard output, in one scratch directory that `kiv-fixture examples` filled
// with the inputs the examples name, with kiv-cli and kiv-fixture on PATH and HOME in the
// scratch directory (the kernel cache goes there). Log lines carry the time, and the README
// leaves them out: they are dropped from what a command prints before the comparison.
//
// The comparison is byte for byte but for two marks of omission in the README's output: a line
// that is only "..." stands for any number of lines, and "..." inside a line for any text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testkit/run_process.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::run_process;
using kiv_testkit::TempDir;

struct Example {
  size_t line = 0;  // of the command, from 1
  std::string command;
  std::vector<std::string> output;
};

constexpr std::string_view kIndent = "    ";
constexpr std::string_view kPrompt = "    $ ";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Example> examples_in(const std::vector<std::string>& lines) {
  std::vector<Example> examples;
  for (size_t i = 0; i < lines.size();) {
    if (!lines[i].starts_with(kPrompt)) {
      ++i;
      continue;
    }
    Example example;
    example.line = i + 1;
    example.command = lines[i].substr(kPrompt.size());
    while (example.command.ends_with("\\") && ++i < lines.size())
      example.command += "\n" + lines[i].substr(std::min(lines[i].size(), kIndent.size()));
    for (++i; i < lines.size() && !lines[i].starts_with(kPrompt); ++i) {
      if (lines[i].empty()) {
        example.output.emplace_back();
      } else if (lines[i].starts_with(kIndent)) {
        example.output.push_back(lines[i].substr(kIndent.size()));
      } else {
        break;
      }
    }
    while (!example.output.empty() && example.output.back().empty()) example.output.pop_back();
    examples.push_back(std::move(example));
  }
  return examples;
}

bool is_log_line(const std::string& line) {
  static const std::regex log_line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]+Z +"
      "(TRACE|DEBUG|INFO|WARN|ERROR) .*");
  return std::regex_match(line, log_line);
}

// One line of output against one line of the README, where "..." stands for any text.
bool line_matches(const std::string& shown, const std::string& printed) {
  if (shown.find("...") == std::string::npos) return shown == printed;
  std::string pattern;
  for (size_t at = 0; at < shown.size();) {
    if (shown.compare(at, 3, "...") == 0) {
      pattern += ".*";
      at += 3;
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(shown[at]) != std::string_view::npos)
      pattern += '\\';
    pattern += shown[at++];
  }
  return std::regex_match(printed, std::regex(pattern));
}

bool is_omission(const std::string& line) {
  const size_t start = line.find_first_not_of(' ');
  return start != std::string::npos && line.compare(start, std::string::npos, "...") == 0;
}

// The README's lines from `s` on against the printed lines from `p` on.
bool lines_match(const std::vector<std::string>& shown, size_t s,
                 const std::vector<std::string>& printed, size_t p) {
  if (s == shown.size()) return p == printed.size();
  if (is_omission(shown[s])) {
    for (size_t skip = p; skip <= printed.size(); ++skip)
      if (lines_match(shown, s + 1, printed, skip)) return true;
    return false;
  }
  return p < printed.size() && line_matches(shown[s], printed[p]) &&
         lines_match(shown, s + 1, printed, p + 1);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(ReadmeMatching, OmissionMarks) {
  const std::vector<std::string> printed = {"{", "  \"a\": 1,", "  \"b\": 2", "}"};
  struct Case {
    std::vector<std::string> shown;
    bool matches;
  } cases[] = {
      {{"{", "  \"a\": 1,", "  \"b\": 2", "}"}, true},
      {{"{", "  ...", "}"}, true},
      {{"{", "  \"a\": 1,", "  ...", "  \"b\": 2", "}"}, true},  // ... may stand for nothing
      {{"...", "}"}, true},
      {{"{", "  \"a\": ...,", "  \"b\": 2", "}"}, true},
      {{"{", "  \"a\": 1,", "}"}, false},
      {{"{", "  \"a\": 1,", "  \"b\": 2"}, false},
      {{"{", "  \"a\": 2...", "  \"b\": 2", "}"}, false},
      {{"{", "  \"a\": 1,", "  \"b\": 2", "}", "..."}, true},
      {{"{", "  (a): 1,", "  \"b\": 2", "}"}, false},  // no pattern syntax in a plain line
  };
  for (const Case& c : cases)
    EXPECT_EQ(lines_match(c.shown, 0, printed, 0), c.matches) << joined(c.shown);
  EXPECT_TRUE(
      line_matches("object=.../kernels/.../kernel.o", "object=/h/.cache/kernels/5b0e/kernel.o"));
  EXPECT_FALSE(line_matches("a.c", "abc"));
}

TEST(ReadmeMatching, BlocksAndCommands) {
  const auto examples = examples_in(lines_of(
      "Text\n\n    $ kiv-cli a \\\n        --b\n    out 1\n\n    out 2\n\n    $ kiv-cli c\n\n"
      "After.\n\n    kiv-cli synopsis\n"));
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].line, 3u);
  EXPECT_EQ(examples[0].command, "kiv-cli a \\\n    --b");
  EXPECT_EQ(examples[0].output, (std::vector<std::string>{"out 1", "", "out 2"}));
  EXPECT_EQ(examples[1].command, "kiv-cli c");
  EXPECT_TRUE(examples[1].output.empty());
}

TEST(Readme, EveryExamplePrintsWhatTheReadmeShows) {
  std::ifstream file(KIV_README_PATH);
  ASSERT_TRUE(file) << KIV_README_PATH;
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<Example> examples = examples_in(lines_of(text.str()));
  ASSERT_FALSE(examples.empty()) << "no \"    $ \" lines in " << KIV_README_PATH;

  TempDir dir;
  std::filesystem::create_directory(dir.file("home"));
  const std::string path =
      std::filesystem::path(kiv_testkit::kiv_cli_path()).parent_path().string() + ":" +
      kiv_testkit::tools_dir() + ":/usr/bin:/bin";
  ProcessOptions options;
  options.env = {
      {"PATH", path}, {"HOME", dir.file("home")}, {"NO_COLOR", "1"}, {"EXAMPLES", dir.path()}};
  auto fixtures = run_process(kiv_testkit::tools_dir() + "/kiv-fixture", {"examples", dir.path()});
  ASSERT_EQ(fixtures.status, 0) << fixtures.err;

  for (const Example& example : examples) {
    auto run = run_process("/bin/sh",
                           {"-c", "cd -- \"$EXAMPLES\" || exit 125\nexec 2>&1\n" + example.command},
                           options);
    EXPECT_TRUE(run.out.empty() || run.out.ends_with("\n"))
        << "README.md:" << example.line << ": the last line printed has no line feed";
    std::vector<std::string> printed;
    for (std::string& line : lines_of(run.out))
      if (!is_log_line(line)) printed.push_back(std::move(line));
    EXPECT_TRUE(lines_match(example.output, 0, printed, 0))
        << "README.md:" << example.line << ": $ " << example.command << "\n"
        << "--- the README shows:\n"
        << joined(example.output) << "--- it prints (exit status " << run.status << "):\n"
        << joined(printed);
  }
}

}  // namespace
