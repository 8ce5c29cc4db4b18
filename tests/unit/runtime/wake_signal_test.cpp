#include "runtime/wake_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tessaro {
namespace {

using std::chrono::hours;

TEST(WakeSignal, KeepsOnePendingWakeUpHoweverManyNotifies) {
  FakeClock clock;
  WakeSignal signal(clock);
  for (int i = 0; i < 5; ++i) signal.notify();
  EXPECT_TRUE(signal.wait_for(Millis(0)));
  EXPECT_FALSE(signal.wait_for(Millis(0)));  // a flag, not a counter
}

TEST(WakeSignal, NotifyBeforeWaitIsKept) {
  FakeClock clock;
  WakeSignal signal(clock);
  signal.notify();
  // Answers at once: no time passes and nobody advances the clock.
  EXPECT_TRUE(signal.wait_for(hours(1)));
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(WakeSignal, TimesOutOnTheClockWithoutRealSleep) {
  FakeClock clock;
  WakeSignal signal(clock);
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(Millis(1000)); });
  clock.wait_for_sleepers(1);
  clock.advance(Millis(999));
  EXPECT_EQ(clock.sleepers(), 1);  // not yet
  clock.advance(Millis(1));
  EXPECT_FALSE(woken.get());
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(WakeSignal, NotifyWakesAWaiterAndIsConsumed) {
  FakeClock clock;
  WakeSignal signal(clock);
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(hours(1)); });
  clock.wait_for_sleepers(1);
  signal.notify();
  EXPECT_TRUE(woken.get());
  EXPECT_FALSE(signal.wait_for(Millis(0)));
}

TEST(WakeSignal, NotifiesWhileAwayFoldIntoOneWakeUp) {
  FakeClock clock;
  WakeSignal signal(clock);
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(hours(1)); });
  clock.wait_for_sleepers(1);
  signal.notify();
  signal.notify();
  EXPECT_TRUE(woken.get());
  // Whether the second notify came before or after the waiter woke, at most
  // one wake-up can be left over.
  (void)signal.wait_for(Millis(0));
  EXPECT_FALSE(signal.wait_for(Millis(0)));
}

TEST(WakeSignal, CloseReleasesWaitersAtOnceAndStaysClosed) {
  FakeClock clock;
  WakeSignal signal(clock);
  auto first = std::async(std::launch::async, [&] { return signal.wait_for(hours(1)); });
  auto second = std::async(std::launch::async, [&] { return signal.wait_for(hours(1)); });
  clock.wait_for_sleepers(2);
  EXPECT_FALSE(signal.is_closed());
  signal.close();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(signal.is_closed());
  EXPECT_TRUE(signal.wait_for(hours(1)));  // no wait once closed
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(WakeSignal, ForeverDoesNotOverflowTheDeadline) {
  WakeSignal signal(system_clock());
  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(Millis::max()); });
  signal.notify();
  EXPECT_TRUE(woken.get());
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

// A wait for a fixed moment ends at that moment, however late it began.
TEST(WakeSignalUntil, EndsAtTheDeadlineNotLater) {
  FakeClock clock;
  WakeSignal signal(clock);
  const Instant deadline = clock.now() + Millis(60'000);
  signal.notify();
  EXPECT_TRUE(signal.wait_until(deadline));  // the pending wake-up
  clock.advance(Millis(60'000));
  EXPECT_FALSE(signal.wait_until(deadline));  // already due: no wait at all

  std::atomic<bool> done{false};
  const Instant later = clock.now() + Millis(1'000);
  std::thread waiter([&] {
    EXPECT_FALSE(signal.wait_until(later));
    done = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(Millis(1'000));
  waiter.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tessaro
