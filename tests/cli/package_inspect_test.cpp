// package-inspect as a process: the summary, binding and tile lines, and the reports of missing
// files, refused packages and unknown tiles.
#include <gtest/gtest.h>

#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/package_writer.h"
#include "tools/sample_packages.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;

// Every successful run, whatever its flags, starts stdout with this line.
const std::string kSampleSummary =
    "producer=tamc 3.1.0 tiles=4 blobs=3 storedBytes=13376 inputs=1 outputs=1 weights=1 "
    "entries=2 calls=2\n";

TEST(PackageInspect, PrintsSummaryBindingsAndTile) {
  TempDir dir;
  const std::string package = write(dir, "sample.pkg", kiv_fixtures::sample_package());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The detail lines come in the fixed order bindings, calls, tile, whatever order the flags are
  // given in; the `--tile 9 --calls --bindings` case shows this.
  const Case cases[] = {
      {{}, kSampleSummary},
      {{"--bindings"},
       kSampleSummary +
           "binding kind=input name=\"image\" dtype=u8 shape=[1, 32, 32, 3] slices=2\n"
           "binding kind=output name=\"logits\" dtype=f32 shape=[1, 10] slices=1\n"
           "binding kind=weight name=\"conv \\\"w\\\"\" dtype=f16 shape=[3, 3] slices=1\n"},
      {{"--tile", "0"},
       kSampleSummary + "tile=0 entry=0x4c000 command=0x4c100 diagnostic=0x4c200 segments=2\n"
                        "segment address=0x4c000 memorySize=1024 fileSize=1024 flags=0x5\n"
                        "segment address=0x50000 memorySize=8192 fileSize=4096 flags=0x6\n"},
      {{"--tile", "9"},
       kSampleSummary + "tile=9 entry=0x4c000 command=0x0 diagnostic=0x0 segments=0\n"},
      {{"--tile", "9", "--calls", "--bindings"},
       kSampleSummary +
           "binding kind=input name=\"image\" dtype=u8 shape=[1, 32, 32, 3] slices=2\n"
           "binding kind=output name=\"logits\" dtype=f32 shape=[1, 10] slices=1\n"
           "binding kind=weight name=\"conv \\\"w\\\"\" dtype=f16 shape=[3, 3] slices=1\n"
           "call name=\"infer\" command=1 phases=2 inputBytes=3072 outputBytes=40\n"
           "call name=\"stream\" command=2 phases=4 inputBytes=4096 outputBytes=512\n"
           "tile=9 entry=0x4c000 command=0x0 diagnostic=0x0 segments=0\n"},
      {{"--tile", "5", "--bindings"},
       kSampleSummary +
           "binding kind=input name=\"image\" dtype=u8 shape=[1, 32, 32, 3] slices=2\n"
           "binding kind=output name=\"logits\" dtype=f32 shape=[1, 10] slices=1\n"
           "binding kind=weight name=\"conv \\\"w\\\"\" dtype=f16 shape=[3, 3] slices=1\n"
           "tile=5 entry=0x4c080 command=0x4c100 diagnostic=0x4c300 segments=1\n"
           "segment address=0x4c000 memorySize=4096 fileSize=2048 flags=0x6\n"},
  };
  // Each case's flags follow the package path.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"package-inspect", package};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Under `quiet()` nothing reaches stderr on success.
    EXPECT_EQ(r.err, "");
  }
}

TEST(PackageInspect, PackageWithoutBlobsOrBindings) {
  TempDir dir;
  kiv_package::Application app;
  // One tile and nothing else, so the package has no blobs, bindings, entries or calls.
  app.tiles = {{3, 0, 0, 0, {}}};
  const std::string package = write(dir, "empty.pkg", kiv_fixtures::write_package(app));
  // `--bindings` with no bindings prints no binding lines, only the summary.
  auto r = run_cli({"package-inspect", package, "--bindings"}, quiet());
  EXPECT_EQ(r.status, 0) << r.err;
  // The producer field shows only `0.1.0` here, where the sample shows a name before its number.
  EXPECT_EQ(r.out,
            "producer=0.1.0 tiles=1 blobs=0 storedBytes=0 inputs=0 outputs=0 weights=0 entries=0 "
            "calls=0\n");
}

TEST(PackageInspect, UnknownTileFailsAfterTheSummary) {
  TempDir dir;
  const std::string package = write(dir, "sample.pkg", kiv_fixtures::sample_package());
  // Tile 7 is not in the sample, unlike 0, 5 and 9 above.
  auto r = run_cli({"package-inspect", package, "--tile", "7"}, quiet());
  EXPECT_EQ(r.status, 1);
  // The summary is printed before the tile lookup fails, so stdout keeps it and the exit status is
  // still 1.
  EXPECT_EQ(r.out, kSampleSummary);
  EXPECT_EQ(r.err, "Error: package has no physical tile 7\n");
}

TEST(PackageInspect, Failures) {
  TempDir dir;
  kiv_fixtures::PackageOptions no_digest = kiv_fixtures::sample_options();
  // Written without its build digest, the package is read and then refused with "build digest
  // mismatch".
  no_digest.omit_build_digest = true;
  const std::string refused =
      write(dir, "refused.pkg",
            kiv_fixtures::write_package(kiv_fixtures::sample_application(), no_digest));
  // A zero-byte file fails in the Cap'n Proto reader.
  const std::string empty = write(dir, "empty.pkg", {});

  auto missing = run_cli({"package-inspect", dir.file("missing.pkg")}, quiet());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // A missing package gives the bare OS error, without the path or a cause.
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");

  auto invalid = run_cli({"package-inspect", refused}, quiet());
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "Error: invalid package: build digest mismatch\n");

  // A wrapped cause is reported under "Caused by:".
  auto capnp = run_cli({"package-inspect", empty}, quiet());
  EXPECT_EQ(capnp.status, 1);
  // Only the prefix is fixed, because the rest of the message is the library's text.
  EXPECT_EQ(capnp.err.rfind("Error: Cap'n Proto error: ", 0), 0u) << capnp.err;
  EXPECT_NE(capnp.err.find("\n\nCaused by:\n    "), std::string::npos) << capnp.err;
}

// The sizes --calls prints are the ones host-run holds the files to: an input of inputBytes runs
// and gives an output of outputBytes, one byte more is refused with the same figure.
TEST(PackageInspect, CallsGiveTheSizesHostRunWorksWith) {
  TempDir dir;
  const std::string package = write(dir, "app.kiv", kiv_fixtures::loadable_package());
  const std::string boot = write(dir, "boot.elf", kiv_fixtures::bootloader_elf());
  const std::string config =
      write(dir, "config.bin", kiv_fixtures::configuration_image({{0x2000, 0x10C07}}));
  // These inputBytes and outputBytes figures are the ones the `host-run` loop below checks
  // against.
  auto inspect = run_cli({"package-inspect", package, "--calls"}, quiet());
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.out,
            "producer=kiv-fixture 1 tiles=64 blobs=1 storedBytes=16384 inputs=0 outputs=0 "
            "weights=0 entries=1 calls=2\n"
            "call name=\"scale\" command=1 phases=2 inputBytes=32 outputBytes=48\n"
            "call name=\"stream\" command=2 phases=11 inputBytes=48 outputBytes=32\n");
  struct Call {
    std::string name;
    size_t input, output;
  } calls[] = {{"scale", 32, 48}, {"stream", 48, 32}};
  for (const Call& call : calls) {
    // An input of exactly inputBytes, every byte 7.
    const std::string in = write(dir, call.name + ".in", std::vector<uint8_t>(call.input, 7));
    const std::string out = dir.file(call.name + ".out");
    auto run = run_cli({"host-run", package, boot, config, "--device", "sim:", "--input",
                        call.name + "=" + in, "--output", call.name + "=" + out, call.name},
                       quiet());
    EXPECT_EQ(run.status, 0) << run.err;
    auto written = kiv_support::read_file(out);
    ASSERT_TRUE(written.ok()) << call.name;
    // The output file has exactly the outputBytes that `--calls` printed.
    EXPECT_EQ(written->size(), call.output) << call.name;

    // Rewrites the same `.in` file one byte longer; `in` still names it, so the second run reads
    // the longer input.
    write(dir, call.name + ".in", std::vector<uint8_t>(call.input + 1, 7));
    auto longer = run_cli({"host-run", package, boot, config, "--device", "sim:", "--input",
                           call.name + "=" + in, "--output", call.name + "=" + out, call.name},
                          quiet());
    EXPECT_EQ(longer.status, 1);
    // The refusal names the call and the byte count `--calls` printed.
    EXPECT_NE(longer.err.find(call.name + " expects " + std::to_string(call.input) + " bytes"),
              std::string::npos)
        << longer.err;
  }
}

// Slices may lie anywhere in a call's data; one that ends beyond 64 bits has no size, and a
// call that no host can run is still listed.
TEST(PackageInspect, CallBeyondSixtyFourBitsHasNoSize) {
  TempDir dir;
  kiv_package::Application app = kiv_fixtures::sample_application();
  // Only the first call's outputs are replaced, so its inputBytes stays 3072 while outputBytes has
  // no figure.
  app.host_exchange.calls[0].outputs = {{2, 0, UINT64_MAX - 8, 0x10}};
  const std::string package = write(dir, "far.pkg", kiv_fixtures::write_package(app));
  auto r = run_cli({"package-inspect", package, "--calls"}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  // A size that cannot be computed prints as "-", and the command still exits 0.
  EXPECT_NE(r.out.find("call name=\"infer\" command=1 phases=2 inputBytes=3072 outputBytes=-\n"),
            std::string::npos)
      << r.out;
}

TEST(PackageInspect, LogsTheReadAtInfo) {
  TempDir dir;
  const std::string package = write(dir, "sample.pkg", kiv_fixtures::sample_package());
  ProcessOptions options;
  // Without `quiet()` the info logs come out on stdout; NO_COLOR keeps them plain for the searches
  // below.
  options.env = {{"NO_COLOR", "1"}};
  auto r = run_cli({"package-inspect", package}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading space stands in for whatever prefix comes before the level.
  EXPECT_NE(r.out.find(" INFO reading application package\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" INFO application package read tiles=4 blobs=3 compiler=tamc 3.1.0\n"),
            std::string::npos)
      << r.out;
  // The summary line still appears among the log lines.
  EXPECT_NE(r.out.find(kSampleSummary), std::string::npos);
}

}  // namespace
