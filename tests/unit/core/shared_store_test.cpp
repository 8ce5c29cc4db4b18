#include "core/shared_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/lists.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// A file as the program would read it at its next start.
template <class T>
T on_disk(const fs::path& path) {
  return load_json(path, T{});
}

class SharedStoreTest : public ::testing::Test {
 protected:
  SharedStoreTest() { store_.lock()->dir = box_.path(); }

  fs::path file(std::string_view name) const { return box_.path() / name; }

  test::Sandbox box_;
  SharedStore store_;
};

TEST_F(SharedStoreTest, AChangeReachesItsFileWhenTheHoldEndsNotBefore) {
  {
    auto s = store_.lock();
    s->settings.stats.sent = 7;
    save_settings(*s);
    EXPECT_FALSE(fs::exists(file("settings.json")));
  }
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.sent, 7u);
}

TEST_F(SharedStoreTest, SeveralChangesOfOneHoldAreWrittenAsTheirNewestText) {
  {
    auto s = store_.lock();
    for (std::uint64_t n = 1; n <= 3; ++n) {
      s->settings.stats.sent = n;
      save_settings(*s);
    }
    remember_seen(*s, "k1");
    s->queue.push_back(QueueItem{"q1", "k1", "a.pdf", "downloads", "2026-03-01T09:15:00Z", "k1.pdf", 0, 0, std::nullopt,
                                 5, std::nullopt});
    save_queue(*s);
  }
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.sent, 3u);
  EXPECT_EQ(on_disk<std::deque<std::string>>(file("seen.json")), std::deque<std::string>{"k1"});
  EXPECT_EQ(on_disk<std::vector<QueueItem>>(file("queue.json")).size(), 1u);
  EXPECT_FALSE(fs::exists(file("settings.json.tmp")));
}

TEST_F(SharedStoreTest, AHoldThatChangesNothingWritesNothing) {
  { (void)store_.lock()->settings.stats.sent; }
  EXPECT_TRUE(fs::is_empty(box_.path()));
}

TEST_F(SharedStoreTest, ACopyOfTheStoreWritesAtOnce) {
  Store copy = *store_.lock();
  copy.settings.stats.failed = 2;
  save_settings(copy);
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.failed, 2u);
}

// Whatever thread writes, every hold finds its change (or a newer one) on
// disk once its lock is gone.
TEST_F(SharedStoreTest, EveryHoldOfManyThreadsSeesItsChangeOnDiskWhenItEnds) {
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::uint64_t mine = 0;
        {
          auto s = store_.lock();
          mine = ++s->settings.stats.sent;
          save_settings(*s);
        }
        if (on_disk<Settings>(file("settings.json")).stats.sent < mine) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.sent, std::uint64_t{kThreads * kRounds});
}

// The crash rule of the intake: a key seen on disk is queued on disk. A
// reader that looks at seen.json first and queue.json after (which can only
// be as new or newer) must never find a seen key without its queue entry.
TEST_F(SharedStoreTest, SeenOnDiskNeverRunsAheadOfTheQueueOnDisk) {
  constexpr int kThreads = 4, kKeys = 30;
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::thread reader([&] {
    while (!done) {
      const auto seen = on_disk<std::deque<std::string>>(file("seen.json"));
      const auto queue = on_disk<std::vector<QueueItem>>(file("queue.json"));
      for (const auto& key : seen) {
        if (std::none_of(queue.begin(), queue.end(), [&](const QueueItem& q) { return q.sha256 == key; })) {
          ++violations;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
        auto s = store_.lock();
        s->queue.push_back(QueueItem{"id-" + key, key, "a.pdf", "downloads", "2026-03-01T09:15:00Z", key + ".pdf", 0, 0,
                                     std::nullopt, 5, std::nullopt});
        save_queue(*s);
        remember_seen(*s, key);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(on_disk<std::deque<std::string>>(file("seen.json")).size(), std::size_t{kThreads * kKeys});
}

}  // namespace
}  // namespace tessaro
