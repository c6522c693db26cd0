#include "support/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/testkit/run_process.h"

namespace kiv_support {
namespace {

TEST(File, WritesAndReadsBack) {
  kiv_testkit::TempDir dir;
  const std::string path = dir.file("data.bin");
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(write_file(path, bytes).ok());
  auto read = read_file(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, bytes);
}

TEST(File, ReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "piped", 5), 5);
  close(fds[1]);
  auto read = read_file("/proc/self/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read->begin(), read->end()), "piped");
}

TEST(File, MissingFileIsAnOsError) {
  auto read = read_file("/nonexistent/kiv/file");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().os_code(), 2);
  EXPECT_EQ(read.error().message(), "No such file or directory (os error 2)");
}

// A closed standard descriptor must stay unusable: the next file opened would otherwise become
// standard output, and log lines and results would be written into it. Runs in a child process,
// which reports what went wrong as bits of its exit status.
TEST(File, ClosedStandardDescriptorsAreNeverReused) {
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : closed) close(fd);
      int problems = reserve_standard_descriptors() ? 0 : 1;
      const int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (opened <= 2) problems |= 2;
      for (int fd : closed) {
        char byte = 0;
        if (write(fd, "x", 1) != -1 || errno != EBADF) problems |= 4;
        if (read(fd, &byte, 1) != -1 || errno != EBADF) problems |= 8;
      }
      _exit(problems);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed descriptors: " << closed.size();
  }
}

}  // namespace
}  // namespace kiv_support
