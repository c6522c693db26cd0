// HelperThread and run_beside: the work runs on another thread when one is had, what it throws
// reaches the thread that joins it, and run_beside does both halves whichever way it runs them.
#include "support/helper_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kiv_support {
namespace {

TEST(HelperThread, RunsTheWorkElsewhereAndCarriesItsExceptionToJoin) {
  std::thread::id ran_on;
  auto work = [&] { ran_on = std::this_thread::get_id(); };
  auto helper = HelperThread::start(work);
  ASSERT_TRUE(helper.has_value());
  helper->join();
  EXPECT_NE(ran_on, std::this_thread::get_id());

  auto failing = [] { throw std::runtime_error("walk failed"); };
  auto failed = HelperThread::start(failing);
  ASSERT_TRUE(failed.has_value());
  EXPECT_THROW(
      {
        try {
          failed->join();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "walk failed");
          throw;
        }
      },
      std::runtime_error);
}

TEST(HelperThread, RunBesideDoesBothHalvesEitherWay) {
  for (const bool beside : {true, false}) {
    std::thread::id first_on, second_on;
    auto first = [&] { first_on = std::this_thread::get_id(); };
    auto second = [&] { second_on = std::this_thread::get_id(); };
    run_beside(beside, first, second);
    EXPECT_EQ(first_on, std::this_thread::get_id()) << beside;
    EXPECT_EQ(second_on != std::this_thread::get_id(), beside) << beside;
  }
}

}  // namespace
}  // namespace kiv_support
