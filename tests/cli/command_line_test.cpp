// The built kiv-cli as a process: exit statuses, the error report, log lines on stdout.
#include <gtest/gtest.h>

#include <regex>

#include "tests/testkit/run_process.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::run_cli;
using kiv_testkit::run_process;
using kiv_testkit::TempDir;

// Builds process options that set only the given environment pairs, leaving every other option at
// its default.
ProcessOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
  ProcessOptions options;
  options.env = std::move(env);
  return options;
}

// A sample kernel object written by the fixture tool.
std::string sample_object(const TempDir& dir) {
  std::string path = dir.file("sample.o");
  // If the fixture tool fails, the failure is recorded but the path is still returned, so the
  // calling test goes on and fails again on the missing file.
  auto made = run_process(kiv_testkit::tools_dir() + "/kiv-fixture", {"object", path});
  EXPECT_EQ(made.status, 0) << made.err;
  return path;
}

TEST(Process, NoArgumentsPrintsHelpToStderrWithStatus2) {
  auto r = run_cli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kernel-compile"), std::string::npos);
}

TEST(Process, VersionAndHelpGoToStdout) {
  auto v = run_cli({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kiv-cli 0.1.0\n");
  auto h = run_cli({"host-run", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--input"), std::string::npos);
  EXPECT_EQ(h.err, "");
}

TEST(Process, UsageErrorIsStatus2OnStderr) {
  // Status 2 rather than 1 shows that parsing refuses the command before any of the files p, b or
  // c is opened; the message names the --final-mark option.
  auto r = run_cli({"load", "p", "b", "c", "--final-mark", "0x10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--final-mark <FINAL_MARK>"), std::string::npos) << r.err;
}

TEST(Process, MissingFileReportsReadContext) {
  TempDir dir;
  auto r = run_cli({"object-inspect", "missing.o"}, with_env({{"NO_COLOR", "1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: read missing.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out.find("command completed"), std::string::npos) << r.out;
}

TEST(Process, BacktraceOnlyWhenAsked) {
  auto plain = run_cli({"object-inspect", "missing.o"});
  EXPECT_EQ(plain.err.find("Veded backtrace:"), std::string::npos);
  // The backtrace must come directly after the cause line, separated by a blank line.
  auto traced = run_cli({"object-inspect", "missing.o"}, with_env({{"KIV_BACKTRACE", "1"}}));
  EXPECT_EQ(traced.status, 1);
  EXPECT_NE(traced.err.find("(os error 2)\n\nVeded backtrace:\n"), std::string::npos) << traced.err;
}

TEST(Process, LogLayoutFollowsTheEnvironment) {
  TempDir dir;
  std::string object = sample_object(dir);
  // Matches a UTC timestamp with six fractional digits and a trailing Z.
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string last_line;  // regex for the final stdout line; empty means no log line
  } cases[] = {
      {{}, "\x1b\\[2m" + ts + "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m command completed"},
      {{{"NO_COLOR", ""}},
       "\x1b\\[2m" + ts + "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m command completed"},
      {{{"NO_COLOR", "1"}}, ts + "  INFO command completed"},
      {{{"KIV_LOG_FORMAT", "JSON"}, {"NO_COLOR", "1"}}, ts + "  INFO command completed"},
      {{{"KIV_LOG_FORMAT", "json"}},
       R"(\{"timestamp":")" + ts +
           R"(","level":"INFO","fields":\{"message":"command completed"\}\})"},
      {{{"KIV_LOG", "not a filter="}, {"NO_COLOR", "1"}}, ts + "  INFO command completed"},
      {{{"KIV_LOG", "off"}}, ""},
      {{{"KIV_LOG", "warn"}}, ""},
  };
  // An empty NO_COLOR still colours the output, an uppercase JSON format and an unparsable KIV_LOG
  // fall back to plain text, and both off and warn hide the INFO line.
  for (const auto& c : cases) {
    auto r = run_cli({"object-inspect", object}, with_env(c.env));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    // Searching from size() - 2 skips the final newline. For "a\nb\n", the search finds 1, so
    // start is 2, and the substring below is "b" (length 4 - 2 - 1).
    size_t start = r.out.rfind('\n', r.out.size() - 2) + 1;
    std::string last = r.out.substr(start, r.out.size() - start - 1);
    if (c.last_line.empty()) {
      // With no log line, the last line is the closing brace of the inspection JSON.
      EXPECT_EQ(last, "}") << r.out;
    } else {
      EXPECT_TRUE(std::regex_match(last, std::regex(c.last_line))) << last;
      // rfind at position 0 acts as a starts-with check: the JSON result comes first and the log
      // line after it.
      EXPECT_EQ(r.out.rfind("{\n  \"architecture\": \"Brennock\"", 0), 0u) << r.out;
    }
  }
}

TEST(Process, LostOutputIsNeverSuccess) {
  TempDir dir;
  std::string object = sample_object(dir);
  ProcessOptions closed;
  // Writing to a closed stdout fails with a broken pipe, which must turn the run into status 1.
  closed.close_stdout = true;
  closed.env = {{"KIV_LOG", "off"}};
  auto r = run_cli({"object-inspect", object}, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Broken pipe (os error 32)"), std::string::npos) << r.err;
  if (access("/dev/full", W_OK) == 0) {
    // The shell passes the CLI path and the object as $0 and $1, sending stdout to /dev/full, so
    // every write fails with ENOSPC.
    auto full = run_process("/bin/sh", {"-c", "\"$0\" object-inspect \"$1\" >/dev/full",
                                        kiv_testkit::kiv_cli_path(), object});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("No space left on device (os error 28)"), std::string::npos);
  }
}

}  // namespace
