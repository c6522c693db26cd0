// Standard output as a user may leave it: closed, or a file that cannot take more. Output that did
// not arrive is never a success, for help and version texts as for every subcommand's result.
// Standard output as a command's OUTPUT holds that document alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/file.h"
#include "tests/elf/stand_in_sdk.h"
#include "tests/testkit/run_process.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/sample_objects.h"
#include "tools/sample_packages.h"
#include "tools/sample_profiles.h"

namespace {

namespace fs = std::filesystem;
using kiv_testkit::ProcessOptions;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;

TEST(StandardStreams, HelpAndVersionIntoAFullDeviceFail) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"--help"}, {"host-run", "--help"}, {"object-link", "-h"}};
  for (const auto& args : cases) {
    ProcessOptions options;
    options.stdout_path = "/dev/full";
    const auto r = run_cli(args, options);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err,
              "Error: write to standard output\n\nCaused by:\n"
              "    No space left on device (os error 28)\n")
        << args[0];
  }
}

// Every subcommand in a run that succeeds with a working standard output (see each command's own
// tests), here started with standard output closed: status 1 and the report.
TEST(StandardStreams, ResultThatCannotBeWrittenFailsEverySubcommand) {
  TempDir dir;
  const std::string object = write(dir, "k.o", kiv_fixtures::sample_kernel_object());
  const std::string package = write(dir, "sample.pkg", kiv_fixtures::sample_package());
  const std::string profile = write(dir, "sample.prof", kiv_fixtures::sample_profile());
  const std::string loadable = write(dir, "app.kiv", kiv_fixtures::loadable_package());
  const std::string boot = write(dir, "boot.elf", kiv_fixtures::bootloader_elf());
  const std::string config =
      write(dir, "config.bin", kiv_fixtures::configuration_image({{0x40, 1}}));
  const std::string scale_in = write(dir, "scale.in", std::vector<uint8_t>(32, 7));
  const std::string source = write(dir, "k.c", {'k', '(', ')'});
  kiv_stand_in::StandInSdk sdk{fs::path(dir.path()) / "sdk"};

  const std::vector<std::vector<std::string>> commands = {
      {"object-inspect", object},
      {"object-link", object, "-o", dir.file("img.bin"), "--entry", "main", "--symbol",
       "host_call=0x4c100"},
      {"kernel-compile", source, dir.file("out"), "--sdk", sdk.dir().string()},
      {"package-inspect", package},
      {"profile-inspect", profile},
      {"profile-query", profile},
      {"device-probe", "--device", "sim:"},
      {"load", loadable, boot, config, "--device", "sim:"},
      {"host-run", loadable, boot, config, "--device", "sim:package=" + loadable, "--input",
       "scale=" + scale_in, "--output", "scale=" + dir.file("scale.out"), "scale"},
  };
  ProcessOptions closed;
  closed.closed = {1};
  closed.env = {{"KIV_LOG", "off"}, {"KIV_KERNEL_CACHE", dir.file("cache")}};
  for (const auto& args : commands) {
    const auto r = run_cli(args, closed);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err,
              "Error: write result to standard output\n\nCaused by:\n"
              "    Bad file descriptor (os error 9)\n")
        << args[0];
  }
}

// A document sent to standard output (`-`, a path that leads to descriptor 1, or the very file
// standard output is) is all that standard output holds: the result line and the log lines go to
// standard error for that run. Previously they followed the document (and `-` made a file of
// that name).
TEST(StandardStreams, DocumentOnStandardOutputIsAloneThere) {
  TempDir dir;
  const std::string object = write(dir, "k.o", kiv_fixtures::sample_kernel_object());
  const std::string profile = write(dir, "sample.prof", kiv_fixtures::sample_profile());
  const std::string loadable = write(dir, "app.kiv", kiv_fixtures::loadable_package());
  const std::string boot = write(dir, "boot.elf", kiv_fixtures::bootloader_elf());
  const std::string config =
      write(dir, "config.bin", kiv_fixtures::configuration_image({{0x40, 1}}));
  const std::string scale_in = write(dir, "scale.in", std::vector<uint8_t>(32, 7));
  const std::string stdout_file = dir.file("stdout.txt");

  struct Command {
    const char* label;
    // The command line with OUTPUT in place of the output path.
    std::function<std::vector<std::string>(const std::string& output)> args;
    std::string result_key;  // how its result line begins
  };
  const Command commands[] = {
      {"trace",
       [&](const std::string& o) {
         return std::vector<std::string>{"profile-export", profile, "-o", o, "--format", "trace"};
       },
       "profile="},
      {"samples table",
       [&](const std::string& o) {
         return std::vector<std::string>{"profile-export", profile, "-o", o, "--format", "csv"};
       },
       "profile="},
      {"page",
       [&](const std::string& o) {
         return std::vector<std::string>{"profile-render", profile, "-o", o};
       },
       "profile="},
      {"diff page",
       [&](const std::string& o) {
         return std::vector<std::string>{"profile-diff", profile, profile, "--html", o};
       },
       ""},
      {"image",
       [&](const std::string& o) {
         return std::vector<std::string>{"object-link", object, "-o",       o,
                                         "--entry",     "main", "--symbol", "host_call=0x4c100"};
       },
       "base="},
      {"host output",
       [&](const std::string& o) {
         return std::vector<std::string>{"host-run", loadable,
                                         boot,       config,
                                         "--device", "sim:package=" + loadable,
                                         "--input",  "scale=" + scale_in,
                                         "--output", "scale=" + o,
                                         "scale"};
       },
       "calls="},
  };
  ProcessOptions logged;
  logged.env = {{"KIV_LOG", "info"}, {"NO_COLOR", "1"}};
  logged.stdout_path = stdout_file;
  for (const Command& c : commands) {
    SCOPED_TRACE(c.label);
    // The document as a file holds it, and the result line that goes with it.
    const std::string reference = dir.file("reference");
    const auto plain = run_cli(c.args(reference), kiv_testkit::quiet());
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto document = kiv_support::read_file(reference);
    ASSERT_TRUE(document.ok());
    const std::string result = plain.out;
    ASSERT_TRUE(result.starts_with(c.result_key)) << result;
    for (const std::string& output : {std::string("-"), std::string("/dev/stdout"),
                                      std::string("/proc/self/fd/1"), stdout_file}) {
      SCOPED_TRACE(output);
      const auto r = run_cli(c.args(output), logged);
      EXPECT_EQ(r.status, 0) << r.err;
      auto written = kiv_support::read_file(stdout_file);
      ASSERT_TRUE(written.ok());
      EXPECT_TRUE(std::string(written->begin(), written->end()) ==
                  std::string(document->begin(), document->end()))
          << written->size() << " bytes on standard output, " << document->size()
          << " in the document";
      // The result line (its OUTPUT aside) and the log, on standard error.
      const size_t first_field = result.find(' ');
      EXPECT_NE(r.err.find(result.substr(0, first_field)), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("INFO command completed"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir.file("-")));
    }
  }
}

}  // namespace
