// The progress line of a long load on the simulated device, under a real terminal (tmux): it is
// drawn while the tile batches go, within the terminal's width, and is gone when the command
// ends; with standard error a file, NO_PROGRESS set or a dumb terminal, nothing of it is
// written; standard output is the same bytes every way. The drawing itself, at every width and
// time, is tested in progress_line_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "cli/profile_render.h"
#include "cli/trace_document.h"
#include "package/application.h"
#include "sink/byte_sink.h"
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

// The largest load the loader takes: 2048 tiles in 32 batches. How long it takes depends on the
// machine; a terminal test stops it halfway for longer than the half second before the line is
// drawn.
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

// The process whose number the file at `path` holds, once it is stopped; 0 when that does not
// happen within two minutes.
pid_t stopped_process(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    auto text = kiv_support::read_file(path);
    if (!text || text->empty() || text->back() != '\n') continue;
    const pid_t pid = std::atoi(std::string(text->begin(), text->end()).c_str());
    auto stat = kiv_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;  // ended without stopping
    // pid (comm) STATE ...: the state follows the last ')'.
    const std::string line(stat->begin(), stat->end());
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return pid;
  }
  return 0;
}

// Under a real terminal every byte the load writes to it is recorded from the first, so that a
// drawn line is seen however briefly it stood; the screen at the end must not keep any of it.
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
    int columns;
    bool drawn;
  } cases[] = {{"", 80, true},
               {"NO_PROGRESS=1", 80, false},
               {"NO_PROGRESS=", 80, true},
               {"TERM=dumb", 80, false},
               {"", 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.env << "' at " << c.columns << " columns");
    // Standard error is the terminal, standard output a file.
    const std::string out = dir_->file("out.txt");
    const std::string recorded = dir_->file("terminal.bytes");
    // The device stops the program as it takes up batch 16 (SIGSTOP cannot be blocked); it is
    // continued 0.6 s later, so every run passes the half second with half its batches to go.
    const std::string pid_file = dir_->file("pid");
    std::filesystem::remove(pid_file);
    std::vector<std::string> args = load_args();
    args.back() = "sim:signal=batch:16:STOP";
    std::string command =
        "env KIV_LOG=off " + c.env + " " + shell_quoted(kiv_testkit::kiv_cli_path());
    for (const auto& a : args) command += " " + shell_quoted(a);
    command += " >" + shell_quoted(out) + " & echo $! >" + shell_quoted(pid_file) + "; wait $!";
    kiv_testkit::Terminal terminal(*tmux, command, c.columns, 24,
                                   kiv_testkit::Terminal::Start::Held);
    terminal.record_output(recorded);
    terminal.start();
    const pid_t pid = stopped_process(pid_file);
    ASSERT_GT(pid, 0) << terminal.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // The exit line reaches the recording last; the screen's rows run together when it wraps.
    std::string bytes;
    auto ended = [&](const std::string&) {
      auto text = kiv_support::read_file(recorded);
      bytes = text ? std::string(text->begin(), text->end()) : "";
      return bytes.find("kiv-test-exit=") != std::string::npos &&
             bytes.find('\n', bytes.find("kiv-test-exit=")) != std::string::npos;
    };
    ASSERT_TRUE(terminal.wait_for(ended, std::chrono::seconds(120))) << terminal.screen();
    EXPECT_NE(bytes.find("kiv-test-exit=0"), std::string::npos) << bytes;

    // Every draw starts with a clear and stays within the width less one column.
    size_t draws = 0;
    for (size_t at = bytes.find("load: "); at != std::string::npos;
         at = bytes.find("load: ", at + 1)) {
      ++draws;
      EXPECT_EQ(bytes.rfind("\r\x1b[K", at), at - 4) << bytes;
      const size_t end = bytes.find_first_of("\r\x1b", at);
      EXPECT_LE((end == std::string::npos ? bytes.size() : end) - at,
                static_cast<size_t>(c.columns - 1))
          << bytes;
    }
    EXPECT_EQ(draws != 0, c.drawn) << bytes;

    std::string screen;
    for (char ch : terminal.screen())
      if (ch != '\n' && ch != ' ') screen += ch;
    EXPECT_EQ(screen, "kiv-test-exit=0");
    auto written = kiv_support::read_file(out);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(std::string(written->begin(), written->end()), piped.out);
  }
}

// Every report a library call makes.
class RecordedProgress final : public kiv_support::Progress {
 public:
  void units(uint64_t done, uint64_t total) override { reports.emplace_back(done, total); }
  std::vector<std::pair<uint64_t, uint64_t>> reports;
};

class NullSink final : public kiv_sink::ByteSink {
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
