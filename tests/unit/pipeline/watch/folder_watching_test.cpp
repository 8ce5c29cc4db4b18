#include "pipeline/watch/folder_watching.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/watched_folders.hpp"
#include "platform/linux/inotify_source.hpp"
#include "support/core_fixture.hpp"
#include "support/file_modes.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "unit/pipeline/watch/fake_watch_backend.hpp"

namespace tessaro {

// Readable failures.
static void PrintTo(const SettledFile& f, std::ostream* os) { *os << f.path.native(); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what a hand-over needs once the fake time has passed; only a
// broken loop waits this long.
constexpr auto kPatience = 10s;

// What the loop hands to the intake, in order; a test waits for a count.
class Handed {
 public:
  [[nodiscard]] IntakeFn intake() {
    return [this](fs::path path, DocumentOrigin origin) {
      std::lock_guard lock(m_);
      files_.push_back(SettledFile{std::move(path), origin});
      cv_.notify_all();
      if (first_outcomes > 0) {
        --first_outcomes;
        return first;
      }
      return outcome;
    };
  }
  [[nodiscard]] std::vector<SettledFile> files() {
    std::lock_guard lock(m_);
    return files_;
  }
  // What every intake ends in, after the first `first_outcomes` ones that
  // end in `first`; set before the loop starts.
  IntakeOutcome outcome{IntakeEnd::Accepted, {}, std::nullopt, {}};
  IntakeOutcome first{IntakeEnd::Accepted, {}, std::nullopt, {}};
  int first_outcomes = 0;
  // The files once there are at least `n`, or whatever came within the patience.
  [[nodiscard]] std::vector<SettledFile> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    (void)cv_.wait_for(lock, kPatience, [&] { return files_.size() >= n; });
    return files_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SettledFile> files_;
};

// A paired core watching two own folders of the sandbox through
// FolderWatching over the fake kernel side, its events routed to the watch
// as the composition root routes them.
class FolderWatchingTest : public ::testing::Test {
 protected:
  FolderWatchingTest() {
    fs::create_directories(home);
    f.pair();
    f.core().store().lock()->settings.watch_folders = {a.native(), b.native()};
    f.events.on_restart_folder_watch = [this](const std::vector<EnabledFolder>& folders) { watching.restart(folders); };
    f.events.on_recheck_folders = [this] { watching.recheck(); };
  }
  ~FolderWatchingTest() override {
    // The loop ends with its channel; the pool then joins it and any
    // re-check still under way, before the watching goes.
    watching.stop();
    f.core().tasks().shutdown();
  }

  [[nodiscard]] int rebuilds() const {
    const auto entries = log.entries();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
      return e.target == log_target::kWatcher && e.message.starts_with("watching ");
    }));
  }

  // The folders the latest stream was given.
  [[nodiscard]] std::vector<fs::path> added_since(std::size_t before) const {
    std::lock_guard lock(fake.state().m);
    const auto& added = fake.state().added;
    return {added.begin() + static_cast<std::ptrdiff_t>(before), added.end()};
  }
  [[nodiscard]] std::size_t added_count() const {
    std::lock_guard lock(fake.state().m);
    return fake.state().added.size();
  }

  // Lets the two seconds of quiet pass for what the loop holds, each
  // second once the loop waits for it.
  void let_settle() {
    for (int i = 0; i < 2; ++i) {
      f.clock.wait_for_sleepers(1);
      f.clock.advance(1s);
    }
  }

  // True once at least `n` threads wait on the clock; false after the
  // patience, where wait_for_sleepers would wait for ever.
  [[nodiscard]] bool sleepers_reach(int n) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (f.clock.sleepers() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Moves the clock on, a second at a time, until `done` holds; false after
  // the patience. The loop may lag behind the clock: a retry's wait only
  // ends sooner then. Only for paths that have settled: a lagging loop
  // would find a settling path older than the give-up age.
  [[nodiscard]] bool advance_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      f.clock.advance(1s);
      std::this_thread::yield();
    }
    return true;
  }
  // True once `done` holds; false after the patience. The clock stands still.
  [[nodiscard]] static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The re-checks the events ask for run as the composition root runs
  // them, and are counted.
  void note_rechecks() {
    f.events.on_recheck_folders = [this] {
      watching.recheck();
      std::lock_guard lock(recheck_m_);
      ++rechecks_;
      recheck_cv_.notify_all();
    };
  }
  // Lets the delay between a Rescan and its re-check pass once the loop
  // waits for it; true once the re-check has run.
  [[nodiscard]] bool recheck_after_the_delay() {
    f.clock.wait_for_sleepers(1);
    f.clock.advance(kRecheckDelay);
    std::unique_lock lock(recheck_m_);
    return recheck_cv_.wait_for(lock, kPatience, [this] { return rechecks_ > 0; });
  }

  test::CoreFixture f;
  const fs::path home = f.sandbox.path() / "home";
  test::ScopedEnv home_env{"HOME", home.native()};
  const fs::path a = f.sandbox.path() / "a";
  const fs::path b = f.sandbox.path() / "b";
  LogCapture log;
  test::FakeWatchBackend fake;
  Handed handed;
  std::mutex recheck_m_;
  std::condition_variable recheck_cv_;
  int rechecks_ = 0;
  FolderWatching watching{f.core(), fake.backend(), handed.intake()};
};

TEST_F(FolderWatchingTest, NothingChangedNothingIsRebuilt) {
  fs::create_directories(a);
  watching.start();
  restart_watchers(f.core());
  const std::size_t before = added_count();
  watching.recheck();
  watching.recheck();
  EXPECT_EQ(rebuilds(), 1);
  EXPECT_EQ(added_since(0), std::vector<fs::path>{a});
  EXPECT_EQ(added_count(), before);
}

TEST_F(FolderWatchingTest, AFolderThatCameIntoExistenceIsWatchedAndSearched) {
  fs::create_directories(a);
  watching.start();
  restart_watchers(f.core());

  fs::create_directories(b);
  test::set_mtime(f.sandbox.file("b/scan.pdf", "x"), f.clock.wall_millis() - 60'000);
  const std::size_t before = added_count();
  watching.recheck();
  EXPECT_EQ(rebuilds(), 2);
  EXPECT_EQ(added_since(before), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(log.contains(LogLevel::Info, "b appeared"));

  // Sent to the settle loop, which hands it over once it has settled.
  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(watching.pending(), 1U);
  let_settle();
  EXPECT_EQ(handed.wait_for(1), (std::vector<SettledFile>{{b / "scan.pdf", DocumentOrigin::WatchedFolder}}));
}

TEST_F(FolderWatchingTest, AFolderDeletedAndMadeAgainIsTakenUpAgain) {
  fs::create_directories(a);
  fs::create_directories(b);
  watching.start();
  restart_watchers(f.core());

  fs::remove_all(b);
  std::size_t before = added_count();
  watching.recheck();
  EXPECT_EQ(added_since(before), std::vector<fs::path>{a});
  EXPECT_TRUE(log.contains(LogLevel::Info, "watching 1 folders, 1 not there yet"));

  fs::create_directories(b);
  test::set_mtime(f.sandbox.file("b/again.pdf", "x"), f.clock.wall_millis());
  test::set_mtime(f.sandbox.file("b/future.pdf", "x"), f.clock.wall_millis() + 60'000);
  before = added_count();
  watching.recheck();
  EXPECT_EQ(rebuilds(), 3);
  EXPECT_EQ(added_since(before), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(log.contains(LogLevel::Info, "b appeared"));

  // Only again.pdf was sent: the loop holds one path, and hands over that one.
  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(watching.pending(), 1U);
  let_settle();
  EXPECT_EQ(handed.wait_for(1), (std::vector<SettledFile>{{b / "again.pdf", DocumentOrigin::WatchedFolder}}));
  EXPECT_EQ(watching.pending(), 0U);
}

TEST_F(FolderWatchingTest, ARebuildOfTheRecheckResolvesTheFoldersAgain) {
  fs::create_directories(a);
  fs::create_directories(b);
  const fs::path elsewhere = f.sandbox.path() / "elsewhere";
  fs::create_directories(elsewhere);
  watching.start();
  restart_watchers(f.core());

  // b made again as a link to another folder: files in it are that
  // folder's now, and the intake matches them against what b is now.
  fs::remove_all(b);
  fs::create_directory_symlink(elsewhere, b);
  watching.recheck();
  ASSERT_EQ(rebuilds(), 2);
  std::optional<fs::path> resolved_b;
  for (const ResolvedFolder& folder : *f.core().resolved_folders().lock()) {
    if (folder.listed == b) resolved_b = folder.resolved;
  }
  EXPECT_EQ(resolved_b, fs::canonical(elsewhere));
}

TEST_F(FolderWatchingTest, AFolderReplacedBetweenTwoRechecksIsRebuiltAndSearched) {
  fs::create_directories(a);
  fs::create_directories(b);
  watching.start();
  restart_watchers(f.core());

  // Moved away and another made in its place: the same path, and it
  // exists as before, but it is another folder, which the old watch does
  // not see.
  fs::rename(b, f.sandbox.path() / "b-old");
  fs::create_directories(b);
  test::set_mtime(f.sandbox.file("b/meanwhile.pdf", "x"), f.clock.wall_millis() - 60'000);
  const std::size_t before = added_count();
  watching.recheck();
  ASSERT_EQ(rebuilds(), 2);  // else nothing was sent, and the loop would never sleep on the clock
  EXPECT_EQ(added_since(before), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(log.contains(LogLevel::Info, "b was replaced"));
  watching.recheck();
  EXPECT_EQ(rebuilds(), 2);

  // What was saved into it before the rebuild is taken in.
  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(watching.pending(), 1U);
  let_settle();
  EXPECT_EQ(handed.wait_for(1), (std::vector<SettledFile>{{b / "meanwhile.pdf", DocumentOrigin::WatchedFolder}}));
}

TEST_F(FolderWatchingTest, AFailedReadOfTheFileEventsRebuildsTheWatchAndSearchesEveryFolder) {
  fs::create_directories(a);
  fs::create_directories(b);
  watching.start();
  restart_watchers(f.core());
  note_rechecks();

  // The stream's read failed and its thread ended: nothing is watched, the
  // folders look the same as before.
  const int streams = [&] {
    std::lock_guard lock(fake.state().m);
    return fake.state().streams_opened;
  }();
  fake.emit({FsEventKind::Error, {}, inotify_failure_text("read", EBADFD)});
  test::set_mtime(f.sandbox.file("a/meanwhile.pdf", "x"), f.clock.wall_millis() - 60'000);
  ASSERT_TRUE(recheck_after_the_delay());
  ASSERT_EQ(rebuilds(), 2);
  {
    std::lock_guard lock(fake.state().m);
    EXPECT_EQ(fake.state().streams_opened, streams + 1);  // a new stream
  }
  EXPECT_TRUE(log.contains(LogLevel::Warn, "the file events failed, every folder is watched again"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "a is watched again"));
  watching.recheck();
  EXPECT_EQ(rebuilds(), 2);

  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(watching.pending(), 1U);
  let_settle();
  EXPECT_EQ(handed.wait_for(1), (std::vector<SettledFile>{{a / "meanwhile.pdf", DocumentOrigin::WatchedFolder}}));
}

TEST_F(FolderWatchingTest, ADroppedWatchIsRebuiltEvenWhenTheFolderLooksTheSame) {
  fs::create_directories(a);
  fs::create_directories(b);
  watching.start();
  restart_watchers(f.core());
  note_rechecks();

  // The kernel ended b's watch: b was deleted and made again and took the
  // old inode number (ext4 hands it out again at once), so by path and
  // identity b is what it was. The Rescan leads to the re-check.
  fake.emit({FsEventKind::FolderGone, b, {}});
  test::set_mtime(f.sandbox.file("b/meanwhile.pdf", "x"), f.clock.wall_millis() - 60'000);
  ASSERT_TRUE(recheck_after_the_delay());
  ASSERT_EQ(rebuilds(), 2);  // else nothing was sent, and the loop would never sleep on the clock
  EXPECT_TRUE(log.contains(LogLevel::Info, "b was replaced"));
  watching.recheck();
  EXPECT_EQ(rebuilds(), 2);

  f.clock.wait_for_sleepers(1);
  EXPECT_EQ(watching.pending(), 1U);
  let_settle();
  EXPECT_EQ(handed.wait_for(1), (std::vector<SettledFile>{{b / "meanwhile.pdf", DocumentOrigin::WatchedFolder}}));
}

// A failure that may pass (a full disk, the open-file limit) keeps the path
// for another try, again and again; the fourth failure says so once, and
// the path is tried on until an intake takes it in.
TEST_F(FolderWatchingTest, ATransientFailureIsTriedAgainUntilTheFileIsTakenInAndWarnsOnce) {
  fs::create_directories(a);
  handed.first = IntakeOutcome{IntakeEnd::Dropped, "No space left on device", std::nullopt, {}, true};
  handed.first_outcomes = 6;
  test::set_mtime(f.sandbox.file("a/scan.pdf", "x"), f.clock.wall_millis() - 60'000);
  watching.start();
  restart_watchers(f.core());  // the start sends the recent PDFs

  let_settle();
  ASSERT_EQ(handed.wait_for(1).size(), 1U);
  // The loop's waits grow with every failure; the clock is moved on until
  // the seventh intake, which takes the file in, has come.
  ASSERT_TRUE(advance_until([&] { return handed.files().size() >= 7; }));
  EXPECT_TRUE(eventually([&] { return watching.retrying() == 0; }));
  watching.stop();  // joins the intake threads
  const std::vector<SettledFile> expected(7, SettledFile{a / "scan.pdf", DocumentOrigin::WatchedFolder});
  EXPECT_EQ(handed.files(), expected);
  const auto entries = log.entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const LogEntry& e) {
                            return e.level == LogLevel::Warn && e.message.starts_with("a PDF was not taken in");
                          }),
            1);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "a PDF was not taken in after 4 tries: No space left on device"));
}

// The folders' re-check (the housekeeping tick's, a Rescan's) tries a
// waiting path at once, without waiting for its turn.
TEST_F(FolderWatchingTest, ARecheckTriesAFailedIntakeAtOnce) {
  fs::create_directories(a);
  handed.first = IntakeOutcome{IntakeEnd::Dropped, "Input/output error", std::nullopt, {}, true};
  handed.first_outcomes = 1;
  test::set_mtime(f.sandbox.file("a/scan.pdf", "x"), f.clock.wall_millis() - 60'000);
  watching.start();
  restart_watchers(f.core());
  let_settle();
  ASSERT_EQ(handed.wait_for(1).size(), 1U);
  ASSERT_TRUE(eventually([&] { return watching.retrying() == 1; }));

  watching.recheck();  // the clock stands still
  EXPECT_EQ(handed.wait_for(2).size(), 2U);
  EXPECT_TRUE(eventually([&] { return watching.retrying() == 0; }));
  EXPECT_EQ(rebuilds(), 1);
}

TEST_F(FolderWatchingTest, AFailureThatDoesNotPassIsNotTriedAgain) {
  fs::create_directories(a);
  handed.outcome = IntakeOutcome{IntakeEnd::Dropped, "size 1 outside limits", std::nullopt, {}, false};
  test::set_mtime(f.sandbox.file("a/scan.pdf", "x"), f.clock.wall_millis() - 60'000);
  watching.start();
  restart_watchers(f.core());
  let_settle();
  EXPECT_EQ(handed.wait_for(1).size(), 1U);
  watching.stop();
  EXPECT_EQ(handed.files().size(), 1U);
  EXPECT_FALSE(log.contains(LogLevel::Warn, "a PDF was not taken in"));
}

TEST_F(FolderWatchingTest, RecheckBeforeStartDoesNothing) {
  fs::create_directories(a);
  watching.recheck();
  EXPECT_EQ(rebuilds(), 0);
  EXPECT_EQ(fake.state().streams_opened, 0);
  EXPECT_EQ(added_count(), 0U);
}

TEST_F(FolderWatchingTest, StartsTheLoopAndTheWatcherAndStopsCleanly) {
  f.core().store().lock()->settings.watch_folders = {a.native()};
  watching.start();
  EXPECT_EQ(watching.pending(), 0U);

  restart_watchers(f.core());
  EXPECT_EQ(f.events.count("restart_folder_watch"), 1U);
  EXPECT_EQ(added_count(), 0U);
  fs::create_directories(a);
  f.core().events().recheck_folders();  // what the housekeeping tick asks for
  EXPECT_EQ(added_since(0), std::vector<fs::path>{a});

  // The watcher goes: its stream stops, and a re-check has no watch left
  // to rebuild. The loop ends with its channel; the fixture's pool then
  // joins it (a loop still running would hang the test there).
  watching.stop();
  {
    std::lock_guard lock(fake.state().m);
    EXPECT_EQ(fake.state().streams_stopped, fake.state().streams_opened);
  }
  fs::create_directories(b);
  f.core().store().lock()->settings.watch_folders = {a.native(), b.native()};
  watching.recheck();
  EXPECT_EQ(added_since(0), std::vector<fs::path>{a});
  watching.stop();  // again: nothing left to let go
}

TEST_F(FolderWatchingTest, ARescanRechecksTheFoldersThroughTheEvents) {
  fs::create_directories(a);
  watching.start();
  restart_watchers(f.core());
  note_rechecks();

  // The stream reports b's creation (as it would were b's parent watched):
  // the watcher announces a Rescan, the loop asks for the re-check two
  // seconds later.
  fs::create_directories(b);
  const std::size_t before = added_count();
  fake.emit({FsEventKind::Created, b, {}});
  ASSERT_TRUE(recheck_after_the_delay());
  EXPECT_EQ(f.events.count("recheck_folders"), 1U);
  EXPECT_EQ(added_since(before), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(log.contains(LogLevel::Info, "b appeared"));
}

}  // namespace
}  // namespace tessaro
