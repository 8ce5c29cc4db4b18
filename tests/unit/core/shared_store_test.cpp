#include "core/shared_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lists.hpp"
#include "core/log.hpp"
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

// A change that needs no write of its own waits for the next batch that
// writes its file anyway; a batch of other files leaves it, a flush takes
// it.
TEST_F(SharedStoreTest, AChangeForLaterGoesWithTheNextWriteOfItsFileOrAFlush) {
  const auto queued = [this] { return on_disk<std::vector<QueueItem>>(file("queue.json")); };
  const auto item = [](std::uint32_t attempts) {
    return QueueItem{"q1", "k1",         "a.pdf", "downloads", "2026-03-01T09:15:00Z", "k1.pdf", attempts,
                     0,    std::nullopt, 5,       std::nullopt};
  };
  {
    auto s = store_.lock();
    s->queue.push_back(item(0));
    save_queue(*s);
  }
  const std::uint64_t batches = store_.batches();
  {
    auto s = store_.lock();
    s->queue[0].attempts = 1;
    save_store_file_later(*s, StoreFile::Queue);
  }
  EXPECT_EQ(store_.batches(), batches);  // the hold did not wait for a batch
  EXPECT_EQ(queued().at(0).attempts, 0u);
  {
    auto s = store_.lock();
    s->settings.stats.sent = 1;
    save_settings(*s);
  }
  EXPECT_EQ(queued().at(0).attempts, 0u);
  store_.flush();
  EXPECT_EQ(queued().at(0).attempts, 1u);
  const std::uint64_t flushed = store_.batches();
  store_.flush();  // nothing left
  EXPECT_EQ(store_.batches(), flushed);

  {
    auto s = store_.lock();
    s->queue[0].attempts = 2;
    save_store_file_later(*s, StoreFile::Queue);
  }
  {
    auto s = store_.lock();
    s->queue.push_back(item(0));
    s->queue[1].id = "q2";
    save_queue(*s);
  }
  ASSERT_EQ(queued().size(), 2u);
  EXPECT_EQ(queued().at(0).attempts, 2u);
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

// ---- group commit ----

// Sees the syncs of the write protocol while it lives (a seam of the Store).
class SyncsSeen {
 public:
  explicit SyncsSeen(std::function<void(const fs::path&)> also = {}) {
    store_detail::observe_syncs([this, also = std::move(also)](const fs::path& p) {
      {
        const std::lock_guard held(m_);
        paths_.push_back(p);
      }
      if (also) also(p);
    });
  }
  ~SyncsSeen() { store_detail::observe_syncs({}); }
  SyncsSeen(const SyncsSeen&) = delete;
  SyncsSeen& operator=(const SyncsSeen&) = delete;

  [[nodiscard]] std::vector<std::string> names() const {
    const std::lock_guard held(m_);
    std::vector<std::string> out;
    for (const auto& p : paths_) out.push_back(p.filename().string());
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<fs::path> paths_;
};

// While one batch is on its way to the disk, the holds of five threads end
// and wait; their changes go together in the one batch after it: one write
// of settings.json for all five, not five.
TEST_F(SharedStoreTest, ChangesMadeWhileABatchIsWrittenShareTheNextBatch) {
  constexpr int kThreads = 5;
  std::atomic<int> made{0};
  std::atomic<bool> first_batch{true};
  SyncsSeen syncs([&](const fs::path&) {
    // Holds the first batch at its first sync until every thread's change
    // is made; spinning, not sleeping: nothing here waits for time.
    if (first_batch.exchange(false)) {
      while (made.load() < kThreads) std::this_thread::yield();
    }
  });
  std::thread first([&] {
    auto s = store_.lock();
    s->settings.stats.failed = 1;
    save_settings(*s);
  });
  while (first_batch.load()) std::this_thread::yield();  // the first batch is being written
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::uint64_t mine = 0;
      {
        auto s = store_.lock();
        mine = ++s->settings.stats.sent;
        save_settings(*s);
        ++made;
      }
      EXPECT_GE(on_disk<Settings>(file("settings.json")).stats.sent, mine)
          << "a hold ended before its change was on disk";
    });
  }
  first.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_.batches(), 2u);
  EXPECT_EQ(syncs.names(), (std::vector<std::string>{"settings.json.tmp", box_.path().filename().string(),
                                                     "settings.json.tmp", box_.path().filename().string()}));
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.sent, std::uint64_t{kThreads});
}

// Inside a WriteBehind the holds do not wait; its wait() writes all their
// files in one batch, queue.json before seen.json, one sync of the folder.
TEST_F(SharedStoreTest, AWriteBehindWaitsOnceForAllItsHolds) {
  SyncsSeen syncs;
  {
    SharedStore::WriteBehind behind(store_);
    {
      auto s = store_.lock();
      ++s->settings.stats.pdf_seen;
      save_settings(*s);
    }
    {
      auto s = store_.lock();
      s->queue.push_back(QueueItem{"q1", "k1", "a.pdf", "downloads", "2026-03-01T09:15:00Z", "k1.pdf", 0, 0,
                                   std::nullopt, 5, std::nullopt});
      save_queue(*s);
      remember_seen(*s, "k1");
    }
    EXPECT_FALSE(fs::exists(file("settings.json"))) << "a hold inside a WriteBehind waited";
    EXPECT_FALSE(fs::exists(file("queue.json")));
    behind.wait();
    EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.pdf_seen, 1u);
    EXPECT_EQ(on_disk<std::vector<QueueItem>>(file("queue.json")).size(), 1u);
  }
  EXPECT_EQ(store_.batches(), 1u);
  EXPECT_EQ(syncs.names(), (std::vector<std::string>{"queue.json.tmp", "seen.json.tmp", "settings.json.tmp",
                                                     box_.path().filename().string()}));
}

// One inside another hands its changes to the outer one, which writes them
// when it ends.
TEST_F(SharedStoreTest, AnInnerWriteBehindLeavesItsChangesToTheOuterOne) {
  {
    SharedStore::WriteBehind outer(store_);
    {
      SharedStore::WriteBehind inner(store_);
      auto s = store_.lock();
      s->settings.stats.sent = 4;
      save_settings(*s);
    }
    EXPECT_FALSE(fs::exists(file("settings.json")));
  }
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.sent, 4u);
}

// A batch that cannot be written lets its waiters go on (the failure is
// logged, the change stays in memory) instead of holding them for ever.
TEST_F(SharedStoreTest, AFailedBatchStillEndsTheWaitAndIsLogged) {
  LogCapture log;
  fs::create_directories(file("settings.json"));  // a folder where the file should be
  {
    auto s = store_.lock();
    s->settings.stats.sent = 9;
    save_settings(*s);
  }
  EXPECT_TRUE(log.contains(LogLevel::Error, "could not write settings.json"));
  EXPECT_EQ(store_.lock()->settings.stats.sent, 9u);
  EXPECT_TRUE(fs::is_directory(file("settings.json")));
}

// A run at work (its WriteBehind holds a change it has not waited for yet)
// keeps a batch waiting: what the run changes meanwhile goes with that
// batch, not with one of its own after it.
TEST(SharedStoreGathering, ABatchWaitsForARunAtWorkAndTakesItsLaterChangesAlong) {
  test::Sandbox box;
  Store start;
  start.dir = box.path();
  SharedStore store(std::move(start), std::chrono::minutes(10));
  std::atomic<bool> first_change{false};
  std::thread run([&] {
    SharedStore::WriteBehind behind(store);
    {
      auto s = store.lock();
      s->settings.stats.pdf_seen = 1;
      save_settings(*s);
    }
    first_change = true;
    while (!store.gathering()) std::this_thread::yield();
    {
      auto s = store.lock();
      s->settings.stats.recognized = 1;
      save_settings(*s);
    }
  });  // comes to wait here
  while (!first_change) std::this_thread::yield();
  {
    auto s = store.lock();
    s->settings.stats.sent = 1;
    save_settings(*s);
  }  // leads the batch, which gathers for the run
  run.join();
  EXPECT_EQ(store.batches(), 1u);
  const auto stats = load_json(box.path() / "settings.json", Settings{}).stats;
  EXPECT_EQ(stats.recognized, 1u);
  EXPECT_EQ(stats.sent, 1u);
}

// A run that does not come to wait holds a batch back no longer than the
// gathering window.
TEST(SharedStoreGathering, ARunThatDoesNotComeToWaitHoldsTheBatchBackOnlyForTheWindow) {
  test::Sandbox box;
  Store start;
  start.dir = box.path();
  SharedStore store(std::move(start), std::chrono::milliseconds(1));
  std::atomic<bool> changed{false}, done{false};
  std::thread run([&] {
    SharedStore::WriteBehind behind(store);
    {
      auto s = store.lock();
      s->settings.stats.pdf_seen = 1;
      save_settings(*s);
    }
    changed = true;
    while (!done) std::this_thread::yield();
  });
  while (!changed) std::this_thread::yield();
  {
    auto s = store.lock();
    s->settings.stats.sent = 1;
    save_settings(*s);
  }
  EXPECT_EQ(load_json(box.path() / "settings.json", Settings{}).stats.sent, 1u);
  done = true;
  run.join();
}

// ---- waits left to others ----

QueueItem queued(const std::string& key) {
  return QueueItem{"id-" + key, key,          "a.pdf", "downloads", "2026-03-01T09:15:00Z", key + ".pdf", 0,
                   0,           std::nullopt, 5,       std::nullopt};
}

// A run that leaves its wait marks its change and goes on; the step handed
// to the AfterDisk runs only once queue.json holding the change is on disk.
TEST_F(SharedStoreTest, AStepHandedToAfterDiskRunsOnlyOnceItsChangeIsOnDisk) {
  std::mutex m;
  std::vector<std::string> seen;  // syncs and steps, in order
  SyncsSeen syncs([&](const fs::path& p) {
    const std::lock_guard held(m);
    seen.push_back(p.filename().string());
  });
  AfterDisk after(store_);
  after.start();
  std::uint64_t generation = 0;
  {
    SharedStore::WriteBehind behind(store_);
    {
      auto s = store_.lock();
      s->queue.push_back(queued("k1"));
      save_queue(*s);
      remember_seen(*s, "k1");
    }
    generation = behind.leave();
  }
  EXPECT_NE(generation, 0u);
  after.hand(generation, [&] {
    const std::lock_guard held(m);
    const auto queue = on_disk<std::vector<QueueItem>>(file("queue.json"));
    seen.push_back(queue.size() == 1 ? "step: queued on disk" : "step: not on disk");
  });
  after.stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"queue.json.tmp", "seen.json.tmp", box_.path().filename().string(),
                                            "step: queued on disk"}));
}

// While one batch is on its way to the disk, three runs hand their changes
// over and go on; the next batch carries all three: two batches, not four.
TEST_F(SharedStoreTest, ABatchCarriesWhatWasHandedWhileThePreviousOneWasWritten) {
  constexpr int kRuns = 3;
  std::atomic<int> handed{0};
  std::atomic<bool> first_batch{true};
  SyncsSeen syncs([&](const fs::path&) {
    // The first batch waits at its first sync until the runs have handed
    // their changes; spinning, not sleeping.
    if (first_batch.exchange(false)) {
      while (handed.load() < kRuns) std::this_thread::yield();
    }
  });
  AfterDisk after(store_);
  after.start();
  const auto run = [&](const std::string& key) {
    SharedStore::WriteBehind behind(store_);
    {
      auto s = store_.lock();
      s->queue.push_back(queued(key));
      save_queue(*s);
    }
    after.hand(behind.leave(), {});
  };
  run("k0");
  while (first_batch.load()) std::this_thread::yield();  // the first batch is being written
  for (int i = 1; i <= kRuns; ++i) {
    run("k" + std::to_string(i));
    ++handed;
  }
  after.stop();
  EXPECT_EQ(store_.batches(), 2u);
  EXPECT_EQ(on_disk<std::vector<QueueItem>>(file("queue.json")).size(), std::size_t{kRuns + 1});
}

// After a large batch, one led on others' behalf waits until it carries
// enough changes to be worth that size; a hold that waits for its own
// change cuts the rest short. The rest's own bounds (its length, a quiet
// spell) are far away here: only the changes or the hold end it.
TEST(SharedStoreRest, ABatchAfterALargeOneWaitsForEnoughChangesUnlessAHoldIsInAHurry) {
  test::Sandbox box;
  Store start;
  start.dir = box.path();
  SharedStore store(std::move(start), std::chrono::milliseconds(0), std::chrono::minutes(10), std::chrono::minutes(10));
  const auto queue_on_disk = [&] { return load_json(box.path() / "queue.json", std::vector<QueueItem>{}).size(); };
  // A queue whose text needs a few changes to be worth a batch.
  constexpr std::size_t kItems = 60;
  {
    auto s = store.lock();
    for (std::size_t i = 0; i < kItems; ++i) s->queue.push_back(queued("big" + std::to_string(i)));
    save_queue(*s);
  }
  const std::size_t worth = store_file_text(*store.lock(), StoreFile::Queue).size() / kBytesPerChange + 1;
  ASSERT_GT(worth, 3u);
  const std::uint64_t batches = store.batches();

  AfterDisk after(store);
  after.start();
  const auto hand_one = [&](const std::string& key) {
    SharedStore::WriteBehind behind(store);
    {
      auto s = store.lock();
      s->queue.push_back(queued(key));
      save_queue(*s);
    }
    after.hand(behind.leave(), {});
  };
  hand_one("a0");
  while (!store.gathering()) std::this_thread::yield();  // resting
  for (std::size_t i = 1; i + 1 < worth; ++i) hand_one("a" + std::to_string(i));
  EXPECT_EQ(store.batches(), batches) << "a batch left before it carried enough";
  EXPECT_EQ(queue_on_disk(), kItems);
  hand_one("enough");
  while (store.batches() == batches) std::this_thread::yield();
  while (queue_on_disk() != kItems + worth) std::this_thread::yield();
  EXPECT_EQ(store.batches(), batches + 1) << "one batch for all of them";

  // Resting again: a hold that waits for its own change goes at once.
  hand_one("b0");
  while (!store.gathering()) std::this_thread::yield();
  {
    auto s = store.lock();
    s->settings.stats.sent = 1;
    save_settings(*s);
  }
  EXPECT_EQ(load_json(box.path() / "settings.json", Settings{}).stats.sent, 1u);
  EXPECT_EQ(queue_on_disk(), kItems + worth + 1);
  after.stop();
}

// A lone change after a large batch (one document in a quiet moment, the
// last of a burst) does not wait for company that never comes: once no
// change has come for the quiet spell, the batch leaves. The rest's own
// length is far away here.
TEST(SharedStoreRest, ALoneChangeAfterALargeBatchGoesOnceNothingElseComes) {
  test::Sandbox box;
  Store start;
  start.dir = box.path();
  SharedStore store(std::move(start), std::chrono::milliseconds(0), std::chrono::minutes(1),
                    std::chrono::milliseconds(1));
  {
    auto s = store.lock();
    for (int i = 0; i < 60; ++i) s->queue.push_back(queued("big" + std::to_string(i)));
    save_queue(*s);
  }
  ASSERT_GT(store_file_text(*store.lock(), StoreFile::Queue).size(), 3 * kBytesPerChange);
  std::atomic<bool> announced{false};
  AfterDisk after(store);
  after.start();
  {
    SharedStore::WriteBehind behind(store);
    {
      auto s = store.lock();
      s->queue.push_back(queued("alone"));
      save_queue(*s);
    }
    after.hand(behind.leave(), [&] { announced = true; });
  }
  // The bound only ends a broken run sooner than the rest's own length.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!announced && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(announced) << "the lone change waited for the rest";
  after.stop();
  EXPECT_EQ(load_json(box.path() / "queue.json", std::vector<QueueItem>{}).size(), 61u);
}

// The end of the program: what runs left for others to wait for, and what
// was marked for later, is written by one flush.
TEST_F(SharedStoreTest, AFlushWritesWhatNobodyWaitedForYet) {
  {
    SharedStore::WriteBehind behind(store_);
    {
      auto s = store_.lock();
      s->queue.push_back(queued("k1"));
      save_queue(*s);
    }
    EXPECT_NE(behind.leave(), 0u);
  }
  {
    auto s = store_.lock();
    s->settings.stats.sent = 3;
    save_store_file_later(*s, StoreFile::Settings);
  }
  EXPECT_FALSE(fs::exists(file("queue.json")));
  store_.flush();
  EXPECT_EQ(on_disk<std::vector<QueueItem>>(file("queue.json")).size(), 1u);
  EXPECT_EQ(on_disk<Settings>(file("settings.json")).stats.sent, 3u);
}

}  // namespace
}  // namespace tessaro
