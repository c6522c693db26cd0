// KIV_SYSCALL: a call interrupted before it did anything is issued again, and any other failure
// becomes the OS error taken from errno at once.
#include "support/syscall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace kiv_support {
namespace {

TEST(Syscall, RetriesInterruptedCallsAndReportsOtherFailuresAsValues) {
  int calls = 0;
  const auto interrupted_twice = [&]() -> int {
    ++calls;
    if (calls <= 2) {
      errno = EINTR;
      return -1;
    }
    return 5;
  };
  auto done = KIV_SYSCALL(interrupted_twice());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, 5);
  EXPECT_EQ(calls, 3);

  calls = 0;
  const auto refused = [&]() -> long {
    ++calls;
    errno = EACCES;
    return -1;
  };
  auto failed = KIV_SYSCALL(refused());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EACCES);
  EXPECT_EQ(calls, 1);

  char byte = 0;
  auto bad_fd = KIV_SYSCALL(::read(-1, &byte, 1));
  ASSERT_FALSE(bad_fd.ok());
  EXPECT_EQ(bad_fd.error().os_code(), EBADF);
  auto zero = KIV_SYSCALL(::write(STDOUT_FILENO, &byte, 0));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0);
}

}  // namespace
}  // namespace kiv_support
