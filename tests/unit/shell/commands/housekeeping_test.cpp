#include "shell/commands/housekeeping.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(Housekeeping, EveryTickRechecksEveryFifthRefreshesWhileTheWindowExists) {
  HousekeepingTicker ticker;
  for (int n = 1; n <= 15; ++n) {
    const bool window = n != 15;  // the window is gone at the fifteenth tick
    const auto step = ticker.tick(window);
    EXPECT_TRUE(step.recheck_folders) << n;
    EXPECT_EQ(step.refresh_sources, n % 5 == 0 && window) << n;
  }
}

TEST(Housekeeping, ATickRechecksTheFoldersThroughTheEvents) {
  test::CoreFixture f;
  std::mutex m;
  std::condition_variable cv;
  bool rechecked = false;
  f.events.on_recheck_folders = [&] {
    std::lock_guard lock(m);
    rechecked = true;
    cv.notify_all();
  };
  Housekeeping housekeeping(f.core());
  housekeeping.start();
  // The housekeeping thread in its tick's wait, the blocking pool's thread
  // of the first source scan idle.
  f.clock.wait_for_sleepers(2);
  EXPECT_EQ(f.events.count("recheck_folders"), 0U);
  f.clock.advance(kHousekeepingTick);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return rechecked; }));
  }
  housekeeping.stop();
  EXPECT_EQ(f.events.count("recheck_folders"), 1U);
}

}  // namespace
}  // namespace tessaro
