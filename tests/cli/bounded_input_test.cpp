// Whole-file inputs held to what their consumer can use: a regular file is refused by its size
// before anything is read, a stream (/dev/zero here) by the stream cap, and either way the
// command ends with a clean "File too large" report instead of reading gigabytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <new>

#include "cli/output.h"
#include "support/file.h"
#include "tests/elf/stand_in_sdk.h"
#include "tests/testkit/run_process.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/sample_objects.h"

namespace {

namespace fs = std::filesystem;
using kiv_testkit::ProcessOptions;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;

// A file of `size` bytes that takes no space: a hole.
std::string sparse(const TempDir& dir, const std::string& name, uint64_t size) {
  const std::string path = dir.file(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << name;
  ::close(fd);
  return path;
}

constexpr uint64_t kGiB = uint64_t{1} << 30;
const std::string kTooLarge = "File too large (os error 27)";

TEST(BoundedInput, OversizedFilesAndEndlessStreamsAreRefused) {
  TempDir dir;
  const std::string object = write(dir, "k.o", kiv_fixtures::sample_kernel_object());
  const std::string package = write(dir, "app.kiv", kiv_fixtures::loadable_package());
  const std::string boot = write(dir, "boot.elf", kiv_fixtures::bootloader_elf());
  const std::string config =
      write(dir, "config.bin", kiv_fixtures::configuration_image({{0x40, 1}}));
  // One byte more than an ELF32 file can use; the largest configuration image is 12 + 8 × (2^32
  // − 1) bytes, so a 60 GiB one can hold no valid record count.
  const std::string big_object = sparse(dir, "big.o", 4 * kGiB + 1);
  const std::string big_config = sparse(dir, "big.cfg", 60 * kGiB);
  const std::string source = write(dir, "k.c", {'k'});
  kiv_stand_in::StandInSdk sdk{fs::path(dir.path()) / "sdk"};

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"object-inspect", big_object},
       "Error: read " + big_object + "\n\nCaused by:\n    " + kTooLarge + "\n"},
      {{"object-inspect", "/dev/zero"},
       "Error: read /dev/zero\n\nCaused by:\n    " + kTooLarge + "\n"},
      {{"object-link", object, big_object, "-o", dir.file("img"), "--entry", "main"},
       "Error: read " + big_object + "\n\nCaused by:\n    " + kTooLarge + "\n"},
      {{"kernel-compile", "/dev/zero", dir.file("out"), "--sdk", sdk.dir().string()},
       "Error: I/O error: " + kTooLarge + "\n\nCaused by:\n    " + kTooLarge + "\n"},
      {{"load", package, boot, big_config, "--device", "sim:"}, "Error: " + kTooLarge + "\n"},
      {{"load", package, boot, "/dev/zero", "--device", "sim:"}, "Error: " + kTooLarge + "\n"},
      {{"load", package, big_object, config, "--device", "sim:"}, "Error: " + kTooLarge + "\n"},
      {{"host-run", package, boot, big_config, "--device", "sim:", "scale"},
       "Error: " + kTooLarge + "\n"},
  };
  ProcessOptions options;
  options.env = {{"KIV_LOG", "off"}, {"KIV_KERNEL_CACHE", dir.file("cache")}};
  for (const Case& c : cases) {
    const auto r = run_cli(c.args, options);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
}

TEST(BoundedInput, ReadLimitTakesExactlyItsBytes) {
  TempDir dir;
  const std::string path = write(dir, "f", std::vector<uint8_t>(100, 1));
  struct Case {
    kiv_support::ReadLimit limit;
    bool ok;
  } cases[] = {{{100, 0}, true}, {{99, 1000}, false}, {{}, true}};
  for (const Case& c : cases) {
    auto whole = kiv_support::read_file(path, c.limit);
    EXPECT_EQ(whole.ok(), c.ok) << c.limit.regular;
    size_t seen = 0;
    auto pieces = kiv_support::read_file_chunks(
        path, c.limit, [&](std::span<const uint8_t> piece) { seen += piece.size(); });
    EXPECT_EQ(pieces.ok(), c.ok) << c.limit.regular;
    if (c.ok) {
      EXPECT_EQ(seen, 100u);
    }
  }
  // A stream: a pipe holding 100 bytes against a stream limit on either side of it.
  for (const auto& [most, ok] : std::vector<std::pair<uint64_t, bool>>{{100, true}, {99, false}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], std::string(100, 'x').data(), 100), 100);
    close(fds[1]);
    auto read = kiv_support::read_file("/proc/self/fd/" + std::to_string(fds[0]),
                                       kiv_support::ReadLimit{.regular = 0, .stream = most});
    close(fds[0]);
    EXPECT_EQ(read.ok(), ok) << most;
    if (!read.ok()) {
      EXPECT_EQ(read.error().os_code(), EFBIG);
    }
  }
}

// An allocation that cannot be served anywhere in a command ends it with a report and status 1.
// (The sanitizer build's allocator reports exhaustion itself rather than throwing, so the
// mechanism is shown with the exceptions the standard library throws.)
TEST(Exhaustion, IsAnErrorReportNotAnAbort) {
  const std::vector<std::function<int()>> bodies = {
      []() -> int { throw std::bad_alloc(); },
      []() -> int { throw std::length_error("vector::reserve"); },
      [] { return std::vector<int>(SIZE_MAX / 2).empty() ? 0 : 0; },
  };
  for (const auto& body : bodies) {
    testing::internal::CaptureStderr();
    const int status = kiv_veded::run_reporting_exhaustion(body);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: out of memory\n");
  }
  EXPECT_EQ(kiv_veded::run_reporting_exhaustion([] { return 0; }), 0);
}

}  // namespace
