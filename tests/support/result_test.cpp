/*
 * Exercises Result. KIV_TRY unwraps a value or returns the first error from the enclosing
 * function, and KIV_TRY_VOID does the same while dropping the value. A Result can also hold a
 * move-only value that is taken out by moving.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kiv_support {
namespace {

Result<int, std::string> half(int value) {
  if (value % 2 != 0) return err(std::string("odd"));
  return value / 2;
}

Result<int, std::string> quarter(int value) {
  KIV_TRY(int h, half(value));
  KIV_TRY(int q, half(h));
  return q;
}

Result<void, std::string> check_even(int value) {
  KIV_TRY_VOID(half(value));
  return {};
}

TEST(Result, PropagatesTheFirstError) {
  // Tracing quarter: 8 halves to 4, then to 2. 6 halves to 3, then fails with "odd" on the second
  // half.
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error(), "odd");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace kiv_support
