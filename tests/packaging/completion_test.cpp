// The completion scripts as the build wrote them, run by the shells themselves: subcommands, an
// option of each subcommand, the closed value lists, --device's paths, files for path arguments
// (names with spaces, quotes, $ and backslashes among them), the path of a NAME=PATH value and
// values given in the same word as their option (--format=csv).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/argument_table.h"
#include "tests/testkit/run_process.h"
#include "tests/testkit/terminal.h"

namespace kiv_veded {
namespace {

using kiv_testkit::find_program;
using kiv_testkit::run_process;
using kiv_testkit::shell_quoted;
using kiv_testkit::TempDir;

const std::string kDocs = KIV_DOCS_DIR;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

// A scratch directory with a profile, another file and a directory, for path completion.
class CompletionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.file("run.prof")) << "x";
    std::ofstream(dir_.file("notes.txt")) << "x";
    std::filesystem::create_directory(dir_.file("results"));
    std::filesystem::create_directory(dir_.file("odd"));
    for (const char* name : {"a b.prof", "it's.prof", "x$y.prof", "back\\slash.prof"})
      std::ofstream(dir_.file("odd/") + name) << "x";
  }
  TempDir dir_;
};

struct Case {
  std::string line;  // what was typed; completion happens at its end
  std::vector<std::string> expected;
  bool zsh = true;  // false: zsh lists these by their last component only
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"kiv-cli profile-",
       {"profile-diff", "profile-export", "profile-inspect", "profile-query", "profile-render"}},
      {"kiv-cli profile-query --group-by ",
       {"kernel", "kind", "metadata", "operation", "phase", "tile"}},
      {"kiv-cli profile-diff --sort-by ", {"base", "change", "name", "new", "percent"}},
      {"kiv-cli profile-diff --metric ", {"critical", "span", "work"}},
      {"kiv-cli profile-export p -o x --format ", {"csv", "trace"}},
      {"kiv-cli profile-export p -o x --compress ", {"gzip", "none", "zstd"}},
      {"kiv-cli profile-query p --kind s", {"synchronization"}},
      // Any path may be a device node (a link in a directory of its own, a node under /dev).
      {"kiv-cli load p b c --device ",
       {"/dev/kiv0", "notes.txt", "odd", "results", "run.prof", "sim:"}},
      {"kiv-cli load p b c --device re", {"results"}},
      {"kiv-cli host-run p b c --input scale=r", {"results", "run.prof"}},
      {"kiv-cli host-run p b c --output out=no", {"notes.txt"}},
      {"kiv-cli profile-export p -o x --format=", {"csv", "trace"}},
      {"kiv-cli profile-query p --group-by=ke", {"kernel"}},
      {"kiv-cli profile-render run.prof --output=no", {"notes.txt"}},
      {"kiv-cli profile-query odd/",
       {"odd/a b.prof", "odd/back\\slash.prof", "odd/it's.prof", "odd/x$y.prof"},
       false},
      {"kiv-cli profile-query r", {"results", "run.prof"}},
      {"kiv-cli profile-render run.prof -o no", {"notes.txt"}},
      {"kiv-cli kernel-compile s.c out --sdk r", {"results"}},  // directories only
      {"kiv-cli object-link a.o --ent", {"--entry"}},
  };
  // The first option of every subcommand, less its last letter, so that no subcommand's case is
  // left out of a script: every option name of the subcommand with that prefix is offered.
  for (const Subcommand& sub : subcommands()) {
    auto first = std::find_if(sub.arguments.begin(), sub.arguments.end(), [](const Argument& a) {
      return a.form != Argument::Form::Positional && a.form != Argument::Form::Positionals &&
             a.form != Argument::Form::Trailing;
    });
    if (first == sub.arguments.end()) continue;
    const std::string prefix(first->key().substr(0, first->key().size() - 1));
    Case c{"kiv-cli " + std::string(sub.name) + " " + prefix, {}};
    std::vector<std::string> names = {"-h", "--help"};
    for (const Argument& a : sub.arguments) {
      for (size_t start = 0; start < a.names.size() && a.names.starts_with("-");) {
        size_t comma = std::min(a.names.find(',', start), a.names.size());
        names.emplace_back(a.names.substr(start, comma - start));
        start = comma + 1;
      }
    }
    for (const auto& n : names)
      if (n.starts_with(prefix)) c.expected.push_back(n);
    out.push_back({c.line, sorted(c.expected)});
  }
  for (Case& c : out) c.expected = sorted(c.expected);
  return out;
}

// The words of the line as bash splits them for completion, the last one empty when the line
// ends with a space: "=" is a word of its own, as COMP_WORDBREAKS has it.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    for (size_t start = 0;;) {
      const size_t equals = w.find('=', start);
      if (equals == std::string::npos) {
        if (start < w.size()) words.push_back(w.substr(start));
        break;
      }
      if (equals > start) words.push_back(w.substr(start, equals - start));
      words.emplace_back("=");
      start = equals + 1;
    }
  }
  if (line.ends_with(" ")) words.emplace_back();
  return words;
}

TEST_F(CompletionFiles, Bash) {
  auto bash = find_program("bash");
  if (!bash) GTEST_SKIP() << "bash is not installed";
  for (const Case& c : cases()) {
    const auto words = words_of(c.line);
    std::string array;
    for (const auto& w : words) array += shell_quoted(w) + " ";
    const std::string script = "cd " + shell_quoted(dir_.path()) + " && source " +
                               shell_quoted(kDocs + "/kiv-cli.bash") + " && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                               " && _kiv_cli && printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto run = run_process(*bash, {"--norc", "--noprofile", "-c", script});
    EXPECT_EQ(run.err, "") << c.line;
    std::vector<std::string> got;
    for (auto& l : lines(run.out))
      if (!l.empty()) got.push_back(l);
    EXPECT_EQ(sorted(got), c.expected) << c.line;
  }
  // After kernel-compile's "--" come compiler flags: nothing is offered.
  auto flags = run_process(
      *bash, {"--norc", "--noprofile", "-c",
              "source " + shell_quoted(kDocs + "/kiv-cli.bash") +
                  " && COMP_WORDS=(kiv-cli kernel-compile s.c out -- -) && COMP_CWORD=5 && "
                  "_kiv_cli && echo ${#COMPREPLY[@]}"});
  EXPECT_EQ(flags.out, "0\n");
}

TEST_F(CompletionFiles, Fish) {
  auto fish = find_program("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  for (const Case& c : cases()) {
    const std::string script = "cd " + shell_quoted(dir_.path()) + "; and source " +
                               shell_quoted(kDocs + "/kiv-cli.fish") + "; and complete -C " +
                               shell_quoted(c.line);
    kiv_testkit::ProcessOptions options;
    options.env = {{"HOME", dir_.path()}};
    auto run = run_process(*fish, {"--no-config", "-c", script}, options);
    EXPECT_EQ(run.err, "") << c.line;
    std::vector<std::string> got;
    for (auto& l : lines(run.out)) got.push_back(l.substr(0, l.find('\t')));
    // A value in the option's word, or a NAME=PATH, comes back with what precedes its "=".
    if (c.line.substr(c.line.rfind(' ') + 1).find('=') != std::string::npos)
      for (auto& w : got) w = w.substr(w.rfind('=') + 1);
    // fish shows a directory with its slash.
    for (auto& w : got)
      if (w.ends_with("/")) w.pop_back();
    EXPECT_EQ(sorted(got), c.expected) << c.line;
  }
}

TEST_F(CompletionFiles, Zsh) {
  auto zsh = find_program("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  auto syntax = run_process(*zsh, {"-n", kDocs + "/kiv-cli.zsh"});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  // The completion itself, typed into an interactive zsh in a terminal.
  auto tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed: only the syntax was checked";
  std::filesystem::create_directory(dir_.file("functions"));
  std::filesystem::copy_file(kDocs + "/kiv-cli.zsh", dir_.file("functions/_kiv-cli"));
  std::ofstream(dir_.file(".zshrc")) << "fpath=(" << dir_.file("functions") << " $fpath)\n"
                                     << "autoload -U compinit && compinit -u -D\n"
                                     << "PROMPT='ready> '\n";
  kiv_testkit::Terminal terminal(*tmux, "cd " + shell_quoted(dir_.path()) + " && env ZDOTDIR=" +
                                            shell_quoted(dir_.path()) + " " + *zsh + " -i");
  for (const Case& c : cases()) {
    if (!c.zsh) continue;
    // A clear screen with an empty line, whatever the previous case left.
    terminal.send_keys({"C-u", "C-l"});
    auto empty_prompt = [](const std::string& s) {
      return s.substr(0, s.find_last_not_of('\n') + 1) == "ready>";
    };
    ASSERT_TRUE(terminal.wait_for(empty_prompt, std::chrono::seconds(10))) << terminal.screen();
    terminal.send_keys({"-l", c.line});
    terminal.send_keys({"Tab"});
    // One candidate is completed on the line; several are listed below it. Either way each
    // shows up more often than in what was typed.
    auto count = [](const std::string& text, const std::string& word) {
      size_t n = 0;
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
      return n;
    };
    auto shown = [&](const std::string& screen) {
      const std::string after = screen.substr(screen.find("ready>"));
      for (const auto& w : c.expected)
        if (count(after, w) <= count(c.line, w)) return false;
      return true;
    };
    EXPECT_TRUE(terminal.wait_for(shown, std::chrono::seconds(5))) << c.line << "\n"
                                                                   << terminal.screen();
  }
}

}  // namespace
}  // namespace kiv_veded
