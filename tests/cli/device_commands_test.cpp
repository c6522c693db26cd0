// device-probe, load and host-run as processes, on the simulated device and on a missing node.
#include <gtest/gtest.h>

#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/package_writer.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;

// A loadable package, a bootloader and a configuration image in a scratch directory.
struct DeviceFiles {
  TempDir dir;
  std::string package = dir.file("app.kiv");
  std::string bootloader = dir.file("boot.elf");
  std::string configuration = dir.file("config.bin");
  DeviceFiles() {
    EXPECT_TRUE(kiv_support::write_file(package, kiv_fixtures::loadable_package()).ok());
    EXPECT_TRUE(kiv_support::write_file(bootloader, kiv_fixtures::bootloader_elf()).ok());
    EXPECT_TRUE(
        kiv_support::write_file(configuration, kiv_fixtures::configuration_image({{0x40, 1}}))
            .ok());
  }
};

TEST(DeviceCommands, ProbeAndLoadPassOnTheSimulatedDevice) {
  DeviceFiles files;
  auto probe = run_cli({"device-probe", "--device", "sim:"}, quiet());
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "deviceProbe=PASS\n");
  auto load = run_cli(
      {"load", files.package, files.bootloader, files.configuration, "--device", "sim:"}, quiet());
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out, "tiles=64 load=PASS\n");
}

TEST(DeviceCommands, MissingNodeReports) {
  DeviceFiles files;
  auto probe = run_cli({"device-probe", "--device", "/nonexistent/kiv0"}, quiet());
  EXPECT_EQ(probe.status, 1);
  EXPECT_EQ(probe.out, "");
  EXPECT_EQ(probe.err,
            "Error: open KIV device: No such file or directory (os error 2)\n\n"
            "Caused by:\n"
            "    No such file or directory (os error 2)\n");
  auto load = run_cli(
      {"load", files.package, files.bootloader, files.configuration, "--device", "/nonexistent"},
      quiet());
  EXPECT_EQ(load.status, 1);
  EXPECT_EQ(load.err,
            "Error: driver error: open KIV device: No such file or directory (os error 2)\n\n"
            "Caused by:\n"
            "    0: open KIV device: No such file or directory (os error 2)\n"
            "    1: No such file or directory (os error 2)\n");
}

TEST(DeviceCommands, LoadFailuresInStepOrder) {
  DeviceFiles files;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"load", files.dir.file("none.kiv"), files.bootloader, files.configuration, "--device",
        "sim:"},
       "Error: No such file or directory (os error 2)\n"},
      {{"load", files.package, files.dir.file("none.elf"), files.configuration, "--device", "sim:"},
       "Error: No such file or directory (os error 2)\n"},
      {{"load", files.package, files.bootloader, files.configuration, "--device",
        "sim:stall=final"},
       "Error: driver error: device timeout: application initial sync: device timeout: HSP "
       "register 0x302c: expected 0, observed 1\n\n"
       "Caused by:\n"
       "    device timeout: application initial sync: device timeout: HSP register 0x302c: "
       "expected 0, observed 1\n"},
      {{"load", files.package, files.bootloader, files.configuration, "--device",
        "sim:package=" + files.dir.file("none.kiv")},
       "Error: bad simulated device options: simulator option package: " +
           files.dir.file("none.kiv") + ": No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, quiet());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A malformed option string is refused with the rest of the command line, before any file is
// read; only what needs a file (package=) waits for the device to open.
TEST(DeviceCommands, MalformedSimulatorOptionsAreUsageErrors) {
  DeviceFiles files;
  struct Case {
    std::string device;
    std::string reason;
  } cases[] = {
      {"sim:bogus=1", "unknown simulator option bogus"},
      {"sim:stall=final,stall=sentinel", "simulator option stall given twice"},
      {"sim:mark_us=soon",
       "simulator option mark_us: \"soon\" is not microseconds, at most one hour"},
      {"sim:checks=on,", "simulator options end with a comma"},
      {"sim:package=", "simulator option package: \"\" is not a path"},
  };
  for (const auto& c : cases) {
    const std::string expected = "error: invalid value '" + c.device +
                                 "' for '--device <DEVICE>': " + c.reason +
                                 "\n\nFor more information, try '--help'.\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"device-probe", "--device", c.device},
          {"load", files.dir.file("none.kiv"), files.bootloader, files.configuration, "--device",
           c.device},
          {"host-run", files.dir.file("none.kiv"), files.bootloader, files.configuration,
           "--device", c.device, "scale"}}) {
      auto r = run_cli(args, quiet());
      EXPECT_EQ(r.status, 2) << args[0] << " " << c.device;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, expected) << args[0];
    }
  }
}

TEST(DeviceCommands, LoadLogsTheDriverSteps) {
  DeviceFiles files;
  ProcessOptions options;
  options.env = {{"NO_COLOR", "1"}};
  auto r = run_cli({"load", files.package, files.bootloader, files.configuration, "--device",
                    "sim:", "--final-mark", "3"},
                   options);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {" INFO opening KIV device path=\"sim:\"\n", " INFO KIV device initialized\n",
        " INFO replaying device configuration register_writes=1\n",
        " INFO loading application tile_count=64 final_mark=3\n",
        " INFO application loaded and initial synchronization completed tile_count=64\n",
        "tiles=64 load=PASS\n", " INFO command completed\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

// A package's compiler text is logged in display form while the package is read. A line feed in
// it must not forge a result line on the standard output of a load that then fails.
TEST(DeviceCommands, CompilerTextCannotForgeAResultLine) {
  DeviceFiles files;
  kiv_package::Application app = kiv_fixtures::loadable_application();
  app.compiler_version = "kiv-fixture 1\ntiles=64 load=PASS\rdone";
  const std::string package = files.dir.file("forged.kiv");
  ASSERT_TRUE(kiv_support::write_file(package, kiv_fixtures::write_package(app)).ok());
  ProcessOptions options;
  options.env = {{"NO_COLOR", "1"}};
  auto r = run_cli(
      {"load", package, files.bootloader, files.configuration, "--device", "sim:open_errno=ENOENT"},
      options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(" compiler=kiv-fixture 1\\ntiles=64 load=PASS\\rdone\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\ntiles=64"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The simulated device's record is part of the result: a command that cannot write it fails,
// and a command that passes has written it before its result line, so that a script reading it
// on PASS reads this run's. Previously the record was written when the device went away, after
// the result, and a failure to write it was only a warning after a PASS.
TEST(DeviceCommands, SimulatorRecordIsWrittenBeforeTheResultOrTheCommandFails) {
  DeviceFiles files;
  const std::string record = "node_open=no\nwindow_mapped=no\nslots=none\n";
  const std::string scale_in = files.dir.file("scale.in");  // the input `scale` takes
  ASSERT_TRUE(kiv_support::write_file(scale_in, std::vector<uint8_t>(32, 7)).ok());
  const struct {
    std::vector<std::string> args;
    std::string passed;
  } commands[] = {
      {{"device-probe"}, "deviceProbe=PASS\n"},
      {{"load", files.package, files.bootloader, files.configuration}, "tiles=64 load=PASS\n"},
      {{"host-run", files.package, files.bootloader, files.configuration, "--input",
        "scale=" + scale_in, "--output", "scale=" + files.dir.file("scale.out"), "scale"},
       "calls=1 hostRun=PASS\n"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--device", "sim:record=" + files.dir.file("missing/record")});
    auto failed = run_cli(args, quiet());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: No such file or directory (os error 2)\n");

    // The record written to standard output comes before the result line.
    args = c.args;
    args.insert(args.end(), {"--device", "sim:record=/dev/stdout"});
    auto passed = run_cli(args, quiet());
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_TRUE(passed.out.starts_with(record)) << passed.out;
    EXPECT_TRUE(passed.out.ends_with("violations=0\n" + c.passed)) << passed.out;
  }
}

}  // namespace
