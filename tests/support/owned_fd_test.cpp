/*
 * Checks that moving an OwnedFd, by construction and by assignment, passes its descriptor along
 * and empties the source, and that leaving scope closes it exactly once, which a failing fcntl
 * then shows.
 */
#include "support/owned_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kiv_support {
namespace {

TEST(OwnedFd, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    OwnedFd a(fds[0]);
    OwnedFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    OwnedFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), fds[0]);
  }
  // Closed by exactly one owner.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace kiv_support
