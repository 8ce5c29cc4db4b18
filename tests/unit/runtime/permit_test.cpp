/*
 * Checks a counting permit whose guards give their share back when they are released, reset or
 * destroyed. Most checks follow one loop: take a guard, read available(), let go, read it again.
 * The threaded tests use wait_for_waiting() to be sure that a thread is queued before the next
 * step, so the order of service does not hang on thread timing. Closing ends the waits with an
 * error, while guards already handed out stay valid.
 */
#include "runtime/permit.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

TEST(Permit, GuardReleasesOnScopeExit) {
  Permit permit("test", 2);
  {
    auto a = permit.acquire();
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->holds());
    EXPECT_EQ(permit.available(), 1);
    auto b = permit.try_acquire();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(permit.available(), 0);
  }
  EXPECT_EQ(permit.available(), 2);
}

TEST(Permit, GuardMovesItsPermit) {
  Permit permit("test", 2);
  std::optional<PermitGuard> a = permit.try_acquire();
  ASSERT_TRUE(a);
  // The optional still contains a guard after this, only an empty one, which is why a->holds() may
  // be asked and a.reset() still runs a destructor.
  PermitGuard moved = std::move(*a);
  EXPECT_FALSE(a->holds());
  a.reset();  // the moved-from guard releases nothing
  EXPECT_EQ(permit.available(), 1);

  // Move assignment releases what the target held.
  std::optional<PermitGuard> b = permit.try_acquire();
  ASSERT_TRUE(b);
  EXPECT_EQ(permit.available(), 0);
  // The count goes from 0 to 1, not 2: the permit moved held comes back, while the one from b
  // changes owner and stays taken.
  moved = std::move(*b);
  EXPECT_EQ(permit.available(), 1);
  moved.release();
  EXPECT_FALSE(moved.holds());
  EXPECT_EQ(permit.available(), 2);
  moved.release();  // twice is harmless
  EXPECT_EQ(permit.available(), 2);
}

TEST(Permit, TryAcquireNeverWaits) {
  Permit permit("upload_permit", 1);
  auto held = permit.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(permit.try_acquire());
  held.reset();
  // The guard returned here is a temporary, so its permit is given back at the end of the
  // statement.
  EXPECT_TRUE(permit.try_acquire());
}

TEST(Permit, WaitersAreServedInArrivalOrder) {
  constexpr int kWaiters = 6;
  Permit permit("test", 1);
  auto held = permit.acquire();
  ASSERT_TRUE(held.ok());

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto guard = permit.acquire();
      ASSERT_TRUE(guard.ok());
      // Declared after the guard, so it is destroyed first: the index is recorded while the sole
      // permit is still held, and the vector therefore shows the order in which permits were
      // granted.
      std::lock_guard lock(m);
      order.push_back(i);
    });
    permit.wait_for_waiting(i + 1);  // thread i queues before thread i+1 starts
  }
  held->release();
  for (auto& t : threads) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(permit.available(), 1);
}

TEST(Permit, LateArrivalNeverOvertakesAWaiter) {
  Permit permit("intake_permits", 2);
  auto a = permit.try_acquire();
  auto b = permit.try_acquire();
  ASSERT_TRUE(a && b);

  std::latch first_has_it(1);
  std::latch let_first_go(1);
  std::mutex m;
  std::vector<char> order;
  std::thread first([&] {
    auto guard = permit.acquire();
    ASSERT_TRUE(guard.ok());
    {
      std::lock_guard lock(m);
      order.push_back('F');
    }
    first_has_it.count_down();
    // Keeps the first thread's permit out of play, so that the late thread can be served by b
    // alone.
    let_first_go.wait();
  });
  permit.wait_for_waiting(1);

  // A release with a waiter queued hands the permit over: a try right
  // after it finds nothing free, however quick it is.
  a.reset();
  EXPECT_FALSE(permit.try_acquire());
  EXPECT_EQ(permit.available(), 0);
  first_has_it.wait();

  // A later acquire queues behind, and gets the next permit released.
  std::thread late([&] {
    auto guard = permit.acquire();
    ASSERT_TRUE(guard.ok());
    std::lock_guard lock(m);
    order.push_back('L');
  });
  permit.wait_for_waiting(1);
  b.reset();
  // Joining before let_first_go is counted down shows that the permit from b was enough; the first
  // thread still holds its own.
  late.join();
  let_first_go.count_down();
  first.join();
  EXPECT_EQ(order, (std::vector<char>{'F', 'L'}));
  EXPECT_EQ(permit.available(), 2);
}

TEST(Permit, CloseFailsEveryWaiterWithTheSentence) {
  constexpr int kWaiters = 3;
  Permit permit("intake_permits", 1);
  auto held = permit.try_acquire();
  ASSERT_TRUE(held);

  // One slot per thread, sized before the threads start, so the writes need no mutex; the joins
  // make them visible to the loop below.
  std::vector<Error> errors(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto guard = permit.acquire();
      ASSERT_FALSE(guard.ok());
      errors[static_cast<std::size_t>(i)] = guard.error();
    });
  }
  // Without this wait a thread could arrive after close() and test the refusal at the door instead
  // of the waking of a waiter.
  permit.wait_for_waiting(kWaiters);
  permit.close();
  for (auto& t : threads) t.join();
  for (const Error& e : errors) {
    EXPECT_EQ(e.kind, ErrorKind::Cancelled);
    EXPECT_EQ(e.sentence, "Pelora Tessaro wird gerade beendet.");
    EXPECT_NE(e.detail.find("intake_permits"), std::string::npos);
  }
  EXPECT_EQ(permit.waiting(), 0);
}

TEST(Permit, ClosedPermitRefusesAndTakesBackGuards) {
  Permit permit("test", 1);
  auto held = permit.try_acquire();
  ASSERT_TRUE(held);
  permit.close();
  EXPECT_TRUE(permit.is_closed());
  auto refused = permit.acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(refused.error().sentence, kShuttingDownSentence);
  held.reset();  // a guard still out is released normally
  // The permit counts as available again, yet the next try fails: being closed decides, not a
  // shortage.
  EXPECT_EQ(permit.available(), 1);
  EXPECT_FALSE(permit.try_acquire());
}

TEST(Permit, GuardMayOutliveItsPermit) {
  std::optional<PermitGuard> guard;
  {
    Permit permit("test", 1);
    guard = permit.try_acquire();
    ASSERT_TRUE(guard);
  }
  guard.reset();  // no access to a destroyed permit (the sanitizer build checks)
}

}  // namespace
}  // namespace tessaro
