#include "shell/housekeeping.hpp"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(Housekeeping, EveryTickRechecksEveryFifthRefreshesWhileTheWindowExists) {
  HousekeepingTicker ticker;
  for (int n = 1; n <= 15; ++n) {
    const bool window = n != 15;  // the window is gone at the fifteenth tick
    const auto step = ticker.tick(window);
    EXPECT_TRUE(step.recheck_folders) << n;
    EXPECT_EQ(step.refresh_sources, n % 5 == 0 && window) << n;
  }
}

}  // namespace
}  // namespace tessaro
