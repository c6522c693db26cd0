// What the driver client does outside the device seam, observed on the Linux side: the flags
// the node is opened with, the shared mapping of the window, the OS errors of failing calls and
// host buffers resident before the driver sees them (the signal mask is signal_policy_test's).
// The simulated device cannot see these, so they are checked here against a regular file and the
// process itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/device.h"
#include "driver/host_buffer.h"
#include "driver/ioctl.h"
#include "driver/platform.h"

namespace {

// A regular file of the window's size standing in for the device node.
class NodeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/kiv-node-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kiv_driver::kConfigWindowSize), 0);
    ::close(fd);
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(NodeFile, OpenedReadWriteCloseOnExecAndMappedShared) {
  kiv_driver::Platform& platform = kiv_driver::linux_platform();
  auto opened = platform.open_node(path_.c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const int fd = *opened;
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  auto mapped = platform.map_window(fd, kiv_driver::kConfigWindowSize);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  volatile uint32_t* window = *mapped;
  platform.store32(window, 0x302C, 0x12345678);
  EXPECT_EQ(platform.load32(window, 0x302C), 0x12345678u);
  // A shared mapping writes through to the node; a private one would not.
  uint32_t on_node = 0;
  ASSERT_EQ(::pread(fd, &on_node, 4, 0x302C), 4);
  EXPECT_EQ(on_node, 0x12345678u);
  platform.unmap_window(window, kiv_driver::kConfigWindowSize);
  platform.close_node(fd);
}

// Each failing system call comes back as its OS error: a missing node, a mapping of no
// descriptor, a driver request on a file that is no device.
TEST_F(NodeFile, FailuresAreTheSystemCallsErrors) {
  kiv_driver::Platform& platform = kiv_driver::linux_platform();
  auto missing = platform.open_node((path_ + "-missing").c_str());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  auto unmapped = platform.map_window(-1, kiv_driver::kConfigWindowSize);
  ASSERT_FALSE(unmapped.ok());
  EXPECT_EQ(unmapped.error().os_code(), EBADF);

  auto opened = platform.open_node(path_.c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto refused = platform.ioctl(*opened, kiv_driver::kIoctlAttachKiv, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), ENOTTY);
  platform.close_node(*opened);
}

TEST(HostBuffer, EveryPageIsResidentAndZeroBeforeTheDriverSeesIt) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = 64 * page + 100;
  auto buffer = kiv_driver::HostBuffer::create(size);
  ASSERT_TRUE(buffer.ok());
  std::vector<unsigned char> resident((size + page - 1) / page);
  ASSERT_EQ(::mincore(buffer->data(), size, resident.data()), 0);
  size_t missing = 0;
  for (unsigned char r : resident) missing += (r & 1) == 0;
  EXPECT_EQ(missing, 0u);
  for (uint8_t byte : buffer->bytes()) ASSERT_EQ(byte, 0);
}

}  // namespace
