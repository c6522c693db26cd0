// The progress line of a long load on the simulated device, under a real terminal (tmux): it
// appears on the screen while the tile batches go and is gone when the command ends; with
// standard error a file, or NO_PROGRESS set, nothing of it is written; standard output is the
// same bytes every way.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <functional>

#include "cli/profile_export.h"
#include "cli/profile_render.h"
#include "package/application.h"
#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tests/testkit/terminal.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/profile_writer.h"
#include "tools/sample_packages.h"
#include "tools/sample_profiles.h"

namespace {

using kiv_testkit::shell_quoted;
using kiv_testkit::TempDir;

constexpr std::string_view kProgressText = "tile batches";

// The largest load the loader takes: 2048 tiles in 32 batches, long enough to pass the half
// second before the line is drawn.
class LongLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(
        kiv_support::write_file(package(), kiv_fixtures::loadable_package(2048, 16384)).ok());
    ASSERT_TRUE(
        kiv_support::write_file(dir_->file("boot.elf"), kiv_fixtures::bootloader_elf()).ok());
    ASSERT_TRUE(kiv_support::write_file(dir_->file("config.bin"),
                                        kiv_fixtures::configuration_image({{0x40, 1}}))
                    .ok());
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string package() { return dir_->file("app.kiv"); }
  static std::vector<std::string> load_args() {
    return {"load",     package(), dir_->file("boot.elf"), dir_->file("config.bin"),
            "--device", "sim:"};
  }

  static TempDir* dir_;
};
TempDir* LongLoad::dir_ = nullptr;

TEST_F(LongLoad, ProgressIsDrawnOnATerminalAndClearedAtTheEnd) {
  auto tmux = kiv_testkit::find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed";

  // Without a terminal: nothing on standard error, the result on standard output.
  auto piped = kiv_testkit::run_cli(load_args(), kiv_testkit::quiet());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "tiles=2048 load=PASS\n");

  struct Case {
    std::string env;
    bool drawn;
  } cases[] = {{"", true}, {"NO_PROGRESS=1", false}, {"NO_PROGRESS=", true}};
  for (const Case& c : cases) {
    // Standard error is the terminal, standard output a file.
    const std::string out = dir_->file("out.txt");
    std::string command =
        "env KIV_LOG=off " + c.env + " " + shell_quoted(kiv_testkit::kiv_cli_path());
    for (const auto& a : load_args()) command += " " + shell_quoted(a);
    command += " >" + shell_quoted(out);
    // The screen is sampled while the load runs; on a fast machine the line may stand for less
    // than one sample, so a drawn line gets up to three runs to be seen.
    bool seen = false;
    std::string screen;
    for (int attempt = 0; attempt < (c.drawn ? 3 : 1) && !seen; ++attempt) {
      kiv_testkit::Terminal terminal(*tmux, command);
      auto ended = [](const std::string& s) {
        return s.find("kiv-test-exit=") != std::string::npos;
      };
      ASSERT_TRUE(terminal.wait_for(ended, std::chrono::seconds(120), [&](const std::string& s) {
        if (s.find(kProgressText) != std::string::npos && !ended(s)) seen = true;
      })) << terminal.screen();
      screen = terminal.screen();
    }
    EXPECT_EQ(seen, c.drawn) << c.env;
    EXPECT_EQ(screen.find(kProgressText), std::string::npos) << c.env << "\n" << screen;
    EXPECT_NE(screen.find("kiv-test-exit=0"), std::string::npos) << screen;
    auto written = kiv_support::read_file(out);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(std::string(written->begin(), written->end()), piped.out) << c.env;
  }
}

// On a narrow terminal, and on one shrunk while the line stands, the line never wraps: wrapped,
// its clear reached only the last row and the screen kept the rest ("load: 3/32 t"). At 3
// columns nothing is drawn, and what the shrink left of the earlier line is cleared.
TEST_F(LongLoad, ProgressNeverWrapsOnANarrowTerminal) {
  auto tmux = kiv_testkit::find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  std::string command = "env KIV_LOG=off " + shell_quoted(kiv_testkit::kiv_cli_path());
  for (const auto& a : load_args()) command += " " + shell_quoted(a);
  command += " >" + shell_quoted(dir_->file("out.txt"));
  struct Case {
    int columns;
    int shrink_to;  // 0: never resized
  } cases[] = {{12, 0}, {80, 3}, {80, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.columns << " columns, shrunk to " << c.shrink_to);
    // As above, a drawn line gets up to three runs to be seen (and shrunk while it stands).
    bool seen = false;
    std::string screen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      kiv_testkit::Terminal terminal(*tmux, command, c.columns, 24);
      // The screen's rows run together: the exit line may wrap itself on a narrow terminal.
      auto joined = [](std::string s) {
        std::erase(s, '\n');
        return s;
      };
      auto ended = [&](const std::string& s) {
        const std::string text = joined(s);
        const size_t at = text.find("kiv-test-exit=");
        return at != std::string::npos && at + 14 < text.size();
      };
      ASSERT_TRUE(terminal.wait_for(ended, std::chrono::seconds(120), [&](const std::string& s) {
        if (seen || ended(s) || s.find("load:") == std::string::npos) return;
        seen = true;
        if (c.shrink_to != 0) terminal.resize(c.shrink_to, 24);
      })) << terminal.screen();
      screen = terminal.screen();
    }
    EXPECT_TRUE(seen);
    // Nothing is left of the line: the screen holds the exit line alone, however it wraps.
    std::string text;
    for (char ch : screen)
      if (ch != '\n' && ch != ' ') text += ch;
    EXPECT_EQ(text, "kiv-test-exit=0") << screen;
  }
}

// Every report a library call makes.
class RecordedProgress final : public kiv_support::Progress {
 public:
  void units(uint64_t done, uint64_t total) override { reports.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> reports;
};

class NullSink final : public kiv_veded::ByteSink {
 public:
  kiv_support::Result<void, kiv_support::IoError> write(std::string_view) override { return {}; }
};

// The front end's other progress lines count blobs and tiles: one report per unit, in order, up
// to the total.
TEST(ProgressReports, OneReportPerUnitUpToTheTotal) {
  TempDir dir;
  const std::string package = dir.file("app.kiv");
  ASSERT_TRUE(kiv_support::write_file(package, kiv_fixtures::sample_package()).ok());
  const kiv_profile::ProfileReport profile =
      kiv_fixtures::make_report(kiv_fixtures::sample_profile_draft());
  struct Case {
    const char* what;
    // Runs the call and returns how many units it had.
    std::function<uint64_t(kiv_support::Progress&)> run;
  } cases[] = {
      {"package blobs",
       [&](kiv_support::Progress& progress) -> uint64_t {
         auto app = kiv_package::Application::read(
             kiv_support::OwnedFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)), progress);
         EXPECT_TRUE(app.ok());
         return app ? app->blobs.size() : 0;
       }},
      {"page tiles",
       [&](kiv_support::Progress& progress) -> uint64_t {
         EXPECT_TRUE(kiv_veded::render_profile_html(profile, progress).ok());
         return profile.tiles.size();
       }},
      {"trace tiles",
       [&](kiv_support::Progress& progress) -> uint64_t {
         NullSink sink;
         EXPECT_TRUE(kiv_veded::write_trace_document(profile, sink, progress).ok());
         return profile.tiles.size();
       }},
  };
  for (const Case& c : cases) {
    RecordedProgress progress;
    const uint64_t total = c.run(progress);
    ASSERT_GT(total, 1u) << c.what;
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    for (uint64_t i = 1; i <= total; ++i) expected.emplace_back(i, total);
    EXPECT_EQ(progress.reports, expected) << c.what;
  }
}

}  // namespace
