// kernel-compile as a process against a stand-in SDK: the five result lines, the kernel name in
// the log, flags only after "--", the SDK from the environment, a cache hit that runs no tool, a
// compiler killed by a signal, and an object without symbols or relocations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "support/file.h"
#include "support/sha256.h"
#include "tests/elf/stand_in_sdk.h"
#include "tests/testkit/run_process.h"
#include "tools/elf_writer.h"
#include "tools/sample_objects.h"

namespace {

namespace fs = std::filesystem;
using kiv_testkit::ProcessOptions;
using kiv_testkit::ProcessResult;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using Calls = std::vector<std::vector<std::string>>;

std::string hex(const kiv_support::Digest& digest) {
  std::string out;
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Output lines with the timestamp of log lines cut off (" INFO message ...").
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    if (line.size() > 28 && line[4] == '-' && line[26] == 'Z') line = line.substr(28);
    lines.push_back(line);
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

class KernelCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "src");
    ASSERT_TRUE(kiv_support::write_file(source, std::vector<uint8_t>{'k', '(', ')'}).ok());
  }

  ProcessResult compile(std::vector<std::string> extra, std::string log = "info",
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> args{"kernel-compile", source, (dir / "out").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.env = {{"KIV_LOG", log},
                   {"NO_COLOR", "1"},
                   {"KIV_KERNEL_CACHE", (dir / "cache").string()},
                   {"KIV_STAND_IN_LOG", sdk.log().string()}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return run_cli(args, options);
  }

  TempDir scratch;
  fs::path dir{scratch.path()};
  kiv_stand_in::StandInSdk sdk{dir / "sdk"};
  std::string source{(dir / "src" / "conv.c").string()};
};

// The cache entry directory, taken from the "object=" line.
std::string entry_of(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.starts_with("object=")) return fs::path(line.substr(7)).parent_path().string();
  return "(no object line)";
}

TEST_F(KernelCompile, PrintsPathsDigestSymbolsAndRelocations) {
  const auto r = compile({"--sdk", sdk.dir().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  const std::string entry = entry_of(lines);
  EXPECT_EQ(fs::path(entry).parent_path(), dir / "cache");
  EXPECT_EQ(fs::path(entry).filename().string().size(), 64u);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                " INFO compiling kernel source=" + source + " name=\"conv\" target=\"kiv21\"",
                " INFO kernel artifact created object=" + entry + "/kernel.o metadata=" + entry +
                    "/kernel.json",
                "object=" + entry + "/kernel.o",
                "metadata=" + entry + "/kernel.json",
                "sha256=" + hex(kiv_support::sha256(kiv_fixtures::sample_kernel_object())),
                "defined=counter,main,scratch",
                "relocations=[4, 9]",
                " INFO command completed",
            }));
  EXPECT_EQ(r.err, "");
}

TEST_F(KernelCompile, SecondRunIsACacheHitThatRunsNoTool) {
  const auto first = compile({"--sdk", sdk.dir().string()}, "off");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(sdk.calls().size(), 3u);
  fs::remove(sdk.log());

  const auto second = compile({"--sdk", sdk.dir().string()}, "debug");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(sdk.calls().empty());
  const auto lines = lines_of(second.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "DEBUG using cached kernel artifact source=" + source + " name=\"conv\"");
  std::string results;
  for (const std::string& line : lines)
    if (line.find('=') < line.find(' ')) results += line + "\n";
  EXPECT_EQ(results, first.out) << "the same result lines";
}

TEST_F(KernelCompile, NameComesFromTheSourceStemUnlessGiven) {
  struct Case {
    std::string file;  // below src/, created with the same contents
    std::vector<std::string> extra;
    std::string name;
  } cases[] = {
      {"conv.c", {}, "conv"},
      {"conv.c", {"--name", "k"}, "k"},
      {"archive.tar.gz", {}, "archive.tar"},
      {".hidden", {}, ".hidden"},
      {"noext", {}, "noext"},
  };
  for (const Case& c : cases) {
    source = (dir / "src" / c.file).string();
    ASSERT_TRUE(kiv_support::write_file(source, std::vector<uint8_t>{'k'}).ok());
    std::vector<std::string> extra{"--sdk", sdk.dir().string()};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = compile(extra, "debug");
    ASSERT_EQ(r.status, 0) << r.err;
    // The first run logs "compiling kernel", later ones hit the cache; both name the kernel.
    EXPECT_NE(r.out.find("source=" + source + " name=\"" + c.name + "\""), std::string::npos)
        << c.file << ": " << r.out;
  }
}

TEST_F(KernelCompile, FlagsAfterTheSeparatorReachTheCompilerInOrder) {
  const auto r = compile({"--sdk", sdk.dir().string(), "--", "-O1", "-g", "--name", "x"}, "off");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto calls = sdk.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string tb = calls[1].back();
  EXPECT_EQ(calls[0], (std::vector<std::string>{"tamc", "--target", "kiv21", "-O1", "-g", "--name",
                                                "x", source, "-o", tb}));
}

TEST_F(KernelCompile, SdkFallsBackToTheEnvironment) {
  const auto r = compile({}, "off", {{"TAMBER_SDK_ENABLED", sdk.dir().string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sdk.calls().size(), 3u);
}

TEST_F(KernelCompile, AKilledCompilerIsReportedWithItsSignal) {
  const auto r = compile({"--sdk", sdk.dir().string()}, "off", {{"KIV_STAND_IN_TAMC", "kill"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: tool failed: tamc exited with signal: 9 (SIGKILL)\n");
}

TEST_F(KernelCompile, MissingToolsAreAnIoErrorWithTheSystemText) {
  const auto r = compile({"--sdk", (dir / "nowhere").string()}, "off");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n    No such "
            "file or directory (os error 2)\n");
}

TEST_F(KernelCompile, AnObjectWithoutSymbolsOrRelocationsPrintsEmptyLists) {
  kiv_fixtures::ElfWriter bare;
  bare.add_progbits(".text", {0, 0, 0, 0}, kiv_elf::kShfAlloc | kiv_elf::kShfExecinstr);
  kiv_stand_in::StandInSdk empty(dir / "bare-sdk", bare.finish());
  const auto r = compile({"--sdk", empty.dir().string()}, "off");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[3], "defined=");
  EXPECT_EQ(lines[4], "relocations=[]");
}

// Two compiles of one source at the same time both succeed, and each prints the digest of the
// object it put in place (each run's object tool prints a different valid object here), never
// that of a file the other run was still writing.
TEST_F(KernelCompile, ConcurrentCompilesEachReportTheirOwnObject) {
  kiv_fixtures::ElfWriter w;
  const uint32_t text = w.add_progbits(".text", std::vector<uint8_t>(64, 0x13),
                                       kiv_elf::kShfAlloc | kiv_elf::kShfExecinstr);
  w.add_symbol({.name = "other",
                .type = kiv_elf::kSttFunc,
                .binding = kiv_elf::kStbGlobal,
                .shndx = static_cast<uint16_t>(text)});
  const std::vector<std::vector<uint8_t>> objects = {kiv_fixtures::sample_kernel_object(),
                                                     w.finish()};
  std::vector<std::string> paths;
  for (size_t i = 0; i < objects.size(); ++i) {
    paths.push_back((dir / ("object" + std::to_string(i))).string());
    ASSERT_TRUE(kiv_support::write_file(paths.back(), objects[i]).ok());
  }
  for (int round = 0; round < 4; ++round) {
    fs::remove_all(dir / "cache");
    std::vector<std::future<ProcessResult>> runs;
    for (const std::string& path : paths) {
      runs.push_back(std::async(std::launch::async, [&, path] {
        return compile({"--sdk", sdk.dir().string()}, "kiv_elf=debug",
                       {{"KIV_STAND_IN_OBJECT", path}});
      }));
    }
    std::vector<std::string> left;
    for (size_t i = 0; i < runs.size(); ++i) {
      const ProcessResult r = runs[i].get();
      ASSERT_EQ(r.status, 0) << round << ": " << r.err;
      const auto lines = lines_of(r.out);
      // A run that started after the other had completed the entry is a cache hit and reports
      // the other's object; every other run reports its own.
      const bool hit = r.out.find("using cached kernel artifact") != std::string::npos;
      const auto& reported = objects[hit ? 1 - i : i];
      EXPECT_NE(
          std::find(lines.begin(), lines.end(), "sha256=" + hex(kiv_support::sha256(reported))),
          lines.end())
          << round << " run " << i << (hit ? " (hit)" : "") << ": " << r.out;
      left.push_back(entry_of(lines));
    }
    // One entry, holding one of the two objects whole.
    ASSERT_EQ(left[0], left[1]);
    const auto kept = kiv_support::read_file(left[0] + "/kernel.o");
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(*kept == objects[0] || *kept == objects[1]) << round;
  }
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A compile ended by a termination signal removes its temporaries from the entry. One killed
// outright cannot; the next compile that opens the entry removes them once their writer is
// gone and they have sat untouched for an hour. Previously nothing ever removed them.
TEST_F(KernelCompile, InterruptedCompilesLeaveNoTemporariesForLong) {
  const fs::path cache = dir / "cache";
  std::vector<std::string> args{kiv_testkit::kiv_cli_path(), "kernel-compile", source,
                                (dir / "out").string(),      "--sdk",          sdk.dir().string()};
  ProcessOptions options;
  options.env = {
      {"KIV_LOG", "off"}, {"KIV_KERNEL_CACHE", cache.string()}, {"KIV_STAND_IN_TAMC", "hang"}};
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    fs::remove_all(cache);
    kiv_testkit::StartedProcess compiling(args[0], {args.begin() + 1, args.end()}, options);
    // The compiler has written its container under a temporary name and waits.
    fs::path entry;
    bool written = false;
    while (!written && !compiling.ended()) {
      std::error_code ignored;
      for (const auto& key : fs::directory_iterator(cache, ignored))
        for (const auto& file : fs::directory_iterator(key.path(), ignored))
          if (fs::file_size(file.path(), ignored) > 0) {
            entry = key.path();
            written = true;
          }
      if (!written) ::usleep(1000);
    }
    ASSERT_TRUE(written) << "the compile ended before it could be interrupted";
    compiling.signal_group(signal);
    EXPECT_EQ(compiling.wait(), 128 + signal);
    const std::vector<std::string> left = names_in(entry);
    if (signal != SIGKILL) {
      EXPECT_EQ(left, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].ends_with(".kernel.tb")) << left[0];

    // Recent: a compile of the entry leaves it, in case its writer lives in another process id
    // namespace.
    auto r = compile({"--sdk", sdk.dir().string()}, "off");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(entry),
              (std::vector<std::string>{left[0], "kernel.json", "kernel.o", "kernel.tb"}));
    // Two hours old, its writer gone: the next use of the entry (a cache hit) removes it.
    const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (entry / left[0]).c_str(), two_hours_ago, 0), 0);
    r = compile({"--sdk", sdk.dir().string()}, "off");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(entry), (std::vector<std::string>{"kernel.json", "kernel.o", "kernel.tb"}));
  }
}

}  // namespace
