// The signal policy's device side: every blockable signal blocked, and a pending interruption
// found and taken without waiting while other pending signals are left alone. The cleanup on
// termination is output_file_test's.
#include "support/signal_policy.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <optional>
#include <thread>
#include <vector>

namespace {

TEST(SignalPolicy, DeviceCommandsBlockEveryBlockableSignal) {
  // On a thread of its own, so that the test process keeps its mask.
  std::vector<int> unblocked;
  bool ok = false;
  std::thread([&] {
    ok = kiv_support::block_signals_for_device().ok();
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    std::vector<int> signals;
    for (int s = 1; s < 32; ++s) {
      if (s != SIGKILL && s != SIGSTOP) signals.push_back(s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
    for (int s : signals) {
      if (sigismember(&now, s) != 1) unblocked.push_back(s);
    }
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(unblocked, std::vector<int>{});
}

TEST(SignalPolicy, PendingInterruptionIsTakenOnceAndOthersStay) {
  std::optional<int> nothing, first, second, after;
  bool usr1_still_pending = false;
  std::thread([&] {
    ASSERT_TRUE(kiv_support::block_signals_for_device().ok());
    nothing = kiv_support::take_pending_interruption();
    // Sent to this thread alone, so that no other thread of the test takes them.
    pthread_kill(pthread_self(), SIGUSR1);
    pthread_kill(pthread_self(), SIGTERM);
    first = kiv_support::take_pending_interruption();
    second = kiv_support::take_pending_interruption();
    sigset_t pending;
    sigpending(&pending);
    usr1_still_pending = sigismember(&pending, SIGUSR1) == 1;
    // Leave nothing pending behind: take SIGUSR1 off as well.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    const struct timespec now {};
    sigtimedwait(&usr1, nullptr, &now);
    after = kiv_support::take_pending_interruption();
  }).join();
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_EQ(first, SIGTERM);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_TRUE(usr1_still_pending);
  EXPECT_EQ(after, std::nullopt);
}

TEST(SignalPolicy, InterruptionNamesItsSignal) {
  EXPECT_EQ(kiv_support::Interrupted(SIGINT).message(), "interrupted by SIGINT");
  const kiv_support::Interrupted interrupted(SIGHUP);
  EXPECT_EQ(kiv_support::find_interruption(interrupted), &interrupted);
}

}  // namespace
