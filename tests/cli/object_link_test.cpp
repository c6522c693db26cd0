// object-link as a process: the summary line, the image file, the fixed relocation base, the
// later of two --symbol pairs, and the three ways it reports failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/elf_writer.h"
#include "tools/sample_objects.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;
namespace elf = kiv_elf;

// A kernel whose first word is patched with the 32-bit address of `f` (undefined here).
std::vector<uint8_t> calls_f() {
  kiv_fixtures::ElfWriter w;
  const uint32_t text =
      w.add_progbits(".text", std::vector<uint8_t>(8, 0xEE), elf::kShfAlloc | elf::kShfExecinstr);
  w.add_symbol({.name = "main",
                .type = elf::kSttFunc,
                .binding = elf::kStbGlobal,
                .shndx = static_cast<uint16_t>(text)});
  // One relocation of type 4 at offset 0 against the undefined global `f`, with addend 0. A link
  // with `f=0x20` writes 0x20 0 0 0 there, a little-endian 32-bit value.
  w.add_rela(text, 0, w.add_symbol({.name = "f", .binding = elf::kStbGlobal}), 4, 0);
  return w.finish();
}

TEST(ObjectLink, LinksTheSampleKernelAndPrintsItsFigures) {
  TempDir dir;
  const std::string object = write(dir, "sample.o", kiv_fixtures::sample_kernel_object());
  const std::string image = dir.file("img.bin");
  // `host_call` exists only through `--symbol`; the entry `main` is the start of the text, at the
  // base 0x4c000.
  const auto r = run_cli(
      {"object-link", object, "-o", image, "--entry", "main", "--symbol", "host_call=0x4c100"},
      quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  // .text and .data are kept (the text refers to counter), .bss is not.
  EXPECT_EQ(r.out, "base=0x4c000 entry=0x4c000 bytes=24 symbols=3\n");
  EXPECT_EQ(r.err, "");
  // bytes=24 is the 16 bytes of text followed by the 8 of data; data starts at 0x4c000 + 16, the
  // 0x4c010 patched into the third word.
  EXPECT_EQ(*kiv_support::read_file(image),
            (std::vector<uint8_t>{0x13, 0x00, 0x00, 0x00,  // untouched
                                  0x40, 0x00, 0x00, 0x00,  // (0x4c100 - 0x4c000) / 4, split
                                  0x10, 0xC0, 0x04, 0x00,  // counter at 0x4c010
                                  0x67, 0x80, 0x00, 0x00,  // untouched
                                  1,    0,    0,    0,    0, 0, 0, 0}));
}

TEST(ObjectLink, BaseMovesTheRegionNotTheRelocationBase) {
  TempDir dir;
  const std::string object = write(dir, "f.o", calls_f());
  const std::string image = dir.file("img.bin");
  // `--base` and two values for `f`; the image shows which value is used.
  const auto r = run_cli({"object-link", object, "--entry", "main", "-o", image, "--base",
                          "0x50000", "--symbol", "f=0x10", "--symbol", "f=0x20"},
                         quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  // The entry follows the region to 0x50000, but the printed base stays 0x4c000, and the patched
  // word holds 0x20 unchanged by the base.
  EXPECT_EQ(r.out, "base=0x4c000 entry=0x50000 bytes=8 symbols=2\n");
  EXPECT_EQ(*kiv_support::read_file(image),
            (std::vector<uint8_t>{0x20, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}))
      << "the later --symbol pair wins";
}

TEST(ObjectLink, FailuresAreReportedAndWriteNoImage) {
  TempDir dir;
  const std::string good = write(dir, "f.o", calls_f());
  // Each case's `args` are appended to the shared prefix built in the loop.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {"missing second object",
       {good, dir.file("missing.o"), "--symbol", "f=1"},
       "Error: read " + dir.file("missing.o") +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"empty region",
       {good, "--base", "0x80000", "--symbol", "f=1"},
       "Error: link error: invalid executable region\n"},
      {"above the window",
       {good, "--base", "0x90000", "--symbol", "f=1"},
       "Error: link error: invalid executable region\n"},
      {"unresolved", {good}, "Error: link error: undefined symbol f\n"},
  };
  for (const Case& c : cases) {
    // Every case writes to the same `img.bin`, so an image left by one case would also fail the
    // checks of the cases after it.
    std::vector<std::string> args{"object-link", "--entry", "main", "-o", dir.file("img.bin")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.report) << c.what;
    // Even the read failure on the second object, after the first has loaded, leaves no file at
    // the output path.
    EXPECT_FALSE(std::filesystem::exists(dir.file("img.bin"))) << c.what;
  }
}

TEST(ObjectLink, AnUnwritableOutputIsTheBareSystemError) {
  TempDir dir;
  const auto r = run_cli({"object-link", write(dir, "f.o", calls_f()), "--entry", "main",
                          "--symbol", "f=1", "-o", dir.file("no/such/dir/img.bin")},
                         quiet());
  EXPECT_EQ(r.status, 1);
  // The failed write is reported as the bare OS error, with neither the path nor a "Caused by:"
  // block.
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

TEST(ObjectLink, LogsTheLinkAtDebug) {
  TempDir dir;
  ProcessOptions options;
  // KIV_LOG turns on debug for the `kiv_elf` target, and NO_COLOR keeps escape codes out of the
  // text matched below.
  options.env = {{"KIV_LOG", "kiv_elf=debug"}, {"NO_COLOR", "1"}};
  const auto r = run_cli({"object-link", write(dir, "f.o", calls_f()), "--entry", "main",
                          "--symbol", "f=0x20", "-o", dir.file("img.bin")},
                         options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // Splits stdout at newlines; log lines and the summary line both arrive there.
  for (size_t start = 0; start < r.out.size();) {
    const size_t end = r.out.find('\n', start);
    std::string line = r.out.substr(start, end - start);
    // Anything before "DEBUG " on a line (such as a timestamp) is cut off, and a line without it,
    // the summary line, is kept whole.
    const size_t level = line.find("DEBUG ");
    lines.push_back(level == std::string::npos ? line : line.substr(level));
    start = end + 1;
  }
  // In decimal, 311296 is 0x4c000 and 524288 is 0x80000, the end of the window the two `--base`
  // failures fall outside; `f` is 32 (0x20). Only one section is retained.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG linking tile image objects=1 relocation_base=0x4c000 "
                       "regions=[(311296, 524288)] entry=\"main\"",
                       "DEBUG retained reachable sections sections=1",
                       "DEBUG resolved linked symbols symbols={\"f\": 32, \"main\": 311296}",
                       "DEBUG tile image linked bytes=8 symbols=2 entry=0x4c000",
                       "base=0x4c000 entry=0x4c000 bytes=8 symbols=2",
                   }));
}

}  // namespace
