#include "support/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kiv_support {
namespace {

TEST(File, WritesAndReadsBack) {
  char dir[] = "/tmp/kiv-file-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/data.bin";
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(write_file(path, bytes).ok());
  auto read = read_file(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, bytes);
  std::remove(path.c_str());
  rmdir(dir);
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

}  // namespace
}  // namespace kiv_support
