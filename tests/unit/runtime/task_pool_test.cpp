#include "runtime/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

// A bound on waits that only a broken pool reaches; no passing test waits
// for it. A starved pool cannot be shut down (its tasks block for good), so
// failing means leaving the process at once with a message.
constexpr Millis kBroken{30'000};

template <class T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().detail.c_str());
    std::abort();
  }
  return std::move(r).value();
}

TEST(TaskPool, BlockedTasksDoNotStarveEachOther) {
  constexpr int kTasks = 10;
  TaskPool pool(system_clock(), {.core_threads = 2});
  Channel<int> done(system_clock());
  // Every task waits until all ten run at once: a pool with a fixed set of
  // threads would never let the last ones start.
  std::latch all_running(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_TRUE(pool.spawn([&, i] {
      all_running.arrive_and_wait();
      done.send(i);
    }));
  }
  std::vector<bool> seen(kTasks, false);
  for (int i = 0; i < kTasks; ++i) {
    seen[static_cast<std::size_t>(must(done.recv_for(kBroken), "starved"))] = true;
  }
  EXPECT_EQ(seen, std::vector<bool>(kTasks, true));
  EXPECT_GE(pool.threads(), kTasks);
}

TEST(TaskPool, SubmitDeliversTheResult) {
  TaskPool pool(system_clock());
  auto answer = pool.submit([] { return 6 * 7; });
  EXPECT_EQ(must(answer.recv_for(kBroken), "answer"), 42);

  // A move-only task, and one without a value.
  auto owned = pool.submit([p = std::make_unique<std::string>("Reise")] { return *p; });
  EXPECT_EQ(must(owned.recv_for(kBroken), "owned"), "Reise");
  std::atomic<bool> ran{false};
  auto nothing = pool.submit([&] { ran = true; });
  (void)must(nothing.recv_for(kBroken), "void");
  EXPECT_TRUE(ran);
}

TEST(TaskPool, ExceptionsAreCaughtAtTheEdgeAndThePoolGoesOn) {
  Channel<std::string> failures(system_clock());
  TaskPool pool(system_clock(),
                {.core_threads = 1, .on_failure = [&](std::string_view m) { failures.send(std::string(m)); }});
  pool.spawn([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(must(failures.recv_for(kBroken), "reported"), "task failed: boom");
  pool.spawn([] { throw 42; });
  EXPECT_NE(must(failures.recv_for(kBroken), "reported").find("not a std::exception"), std::string::npos);

  // A task whose body threw tells its receiver instead of answering.
  auto thrown = pool.submit([]() -> int { throw std::logic_error("no"); });
  auto r = thrown.recv_for(kBroken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  (void)must(failures.recv_for(kBroken), "reported");

  auto still = pool.submit([] { return 1; });
  EXPECT_EQ(must(still.recv_for(kBroken), "still works"), 1);
}

TEST(TaskPool, ShutdownJoinsRunningTasksAndRefusesNewOnes) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  std::latch release(1);
  TaskPool pool(system_clock());
  pool.spawn([&] {
    started.count_down();
    release.wait();
    finished = true;
  });
  started.wait();
  // Released from elsewhere, before or while shutdown() waits: either way
  // shutdown() returns only after the task has ended.
  std::thread releaser([&] { release.count_down(); });
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.threads(), 0);
  releaser.join();

  EXPECT_FALSE(pool.spawn([] {}));
  auto refused = pool.submit([] { return 1; });
  auto r = refused.recv_for(Millis(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  pool.shutdown();  // again: harmless
}

TEST(TaskPool, DestructorJoins) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(system_clock(), {.core_threads = 0});
    std::latch all(5);
    for (int i = 0; i < 5; ++i) {
      pool.spawn([&] {
        all.arrive_and_wait();
        ++ran;
      });
    }
    all.wait();
  }
  EXPECT_EQ(ran, 5);
}

TEST(TaskPool, ThreadsBeyondTheCoreRetireWhenIdle) {
  FakeClock clock;
  TaskPool pool(clock, {.core_threads = 1, .idle_timeout = Millis(1000)});
  EXPECT_EQ(pool.threads(), 1);
  std::latch together(3);
  std::latch done(3);
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&] {
      together.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(pool.threads(), 3);
  // Each idle thread beyond the core waits on the clock; while three live,
  // all three do.
  clock.wait_for_sleepers(3);
  clock.advance(Millis(999));
  EXPECT_EQ(pool.threads(), 3);
  clock.advance(Millis(1));
  pool.wait_for_threads(1);
  EXPECT_EQ(pool.threads(), 1);

  auto after = pool.submit([] { return 5; });
  EXPECT_EQ(must(after.recv_for(kBroken), "after retiring"), 5);
}

TEST(BlockingPool, ResultsComeBack) {
  BlockingPool pool(system_clock(), {.max_threads = 3});
  std::vector<OneShotReceiver<int>> answers;
  for (int i = 0; i < 50; ++i) answers.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(must(answers[static_cast<std::size_t>(i)].recv_for(kBroken), "result"), i * i);
  }
  EXPECT_LE(pool.threads(), 3);
}

TEST(BlockingPool, BoundsItsThreadsAndQueuesTheRest) {
  BlockingPool pool(system_clock(), {.max_threads = 2});
  std::atomic<int> arrived{0};
  std::latch two_running(2);
  std::latch release(1);
  std::vector<OneShotReceiver<int>> answers;
  for (int i = 0; i < 5; ++i) {
    answers.push_back(pool.submit([&, i] {
      if (arrived.fetch_add(1) < 2) two_running.count_down();
      release.wait();
      return i;
    }));
  }
  two_running.wait();
  EXPECT_EQ(pool.threads(), 2);
  EXPECT_EQ(pool.queued(), 3u);
  release.count_down();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(must(answers[static_cast<std::size_t>(i)].recv_for(kBroken), "queued"), i);
  }
}

TEST(BlockingPool, QueuedTasksAreDroppedAtShutdown) {
  BlockingPool pool(system_clock(), {.max_threads = 1});
  std::latch started(1);
  std::latch release(1);
  pool.spawn([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  std::atomic<bool> ran{false};
  auto queued = pool.submit([&] {
    ran = true;
    return 1;
  });
  std::thread stopper([&] { pool.shutdown(); });
  // shutdown() drops the queued task before it joins the running one.
  auto r = queued.recv_for(kBroken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  release.count_down();
  stopper.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.threads(), 0);
}

}  // namespace
}  // namespace tessaro
