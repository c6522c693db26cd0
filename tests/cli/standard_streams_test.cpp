// Standard output as a user may leave it: closed, or a file that cannot take more. Output that did
// not arrive is never a success, for help and version texts as for every subcommand's result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
