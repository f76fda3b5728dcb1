#include "worker/stop_wait.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace marlowen {
namespace {

TEST(SecondsToWaitTest, NegativeIsZeroAndHugeDoesNotOverflow) {
  EXPECT_EQ(seconds_to_wait(-5), Millis(0));
  EXPECT_EQ(seconds_to_wait(3), Millis(3000));
  EXPECT_GT(seconds_to_wait(INT64_MAX), Millis(0));
  EXPECT_EQ(seconds_to_wait(INT64_MAX), seconds_to_wait(INT64_MAX / 2));
}

}  // namespace
}  // namespace marlowen
