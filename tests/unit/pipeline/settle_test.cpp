/*
 * Checks how a PDF is held back until it stops changing, and how watched folders that come and go
 * are taken up again. The settle tests feed messages into a SettleLoop over FakeFiles and a
 * FakeClock and play its wake-ups themselves, so each hand-over has an exact time and nothing
 * really waits. The re-check tests use real folders with a faked kernel side and read the outcome
 * from the watcher, the log and the channel. They call restart_watchers first, to give
 * recheck_folders a state to compare with.
 */
#include "pipeline/settle.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/watched_folders.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "unit/pipeline/fake_watch_backend.hpp"
#include "support/file_modes.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WatchMessage pdf(fs::path path, DocumentOrigin origin = DocumentOrigin::WatchedFolder) {
  return WatchMessage{WatchMessage::Pdf{std::move(path), origin}};
}
WatchMessage rescan() { return WatchMessage{WatchMessage::Rescan{}}; }

// Files as the settle loop sees them, changed by the test. Each write gets
// a new modification time unless one is given.
class FakeFiles {
 public:
  void write(const fs::path& path, std::uint64_t size) { files_[path] = FileStamp{size, FileTime{++tick_, 0}}; }
  void set(const fs::path& path, FileStamp stamp) { files_[path] = stamp; }
  void remove(const fs::path& path) { files_.erase(path); }

  // The returned function keeps a pointer to this object, so the FakeFiles must outlive the loop
  // that holds it. An empty result means the file is not there.
  [[nodiscard]] FileStatus status() {
    return [this](const fs::path& path) -> std::optional<FileStamp> {
      ++calls;
      const auto it = files_.find(path);
      if (it == files_.end()) return std::nullopt;
      return it->second;
    };
  }

  int calls = 0;

 private:
  std::map<fs::path, FileStamp> files_;
  std::int64_t tick_ = 1'767'225'600;
};

struct Handed {
  Millis at;  // since the test began
  SettledFile file;
  friend bool operator==(const Handed&, const Handed&) = default;
};

std::ostream& operator<<(std::ostream& os, const Handed& h) {
  return os << h.file.path.native() << " at " << h.at.count() << " ms";
}

// Drives the SettleLoop the way run_watch_loop does: a round right after
// each message, and a round at each wake-up the loop asks for.
class SettleLoopTest : public ::testing::Test {
 protected:
  // The round runs at the same instant as the message, so a file's first stamp is taken at its
  // event and not at the first wake-up.
  void message(const WatchMessage& m) {
    loop.note_watch_message(m, clock.now());
    round();
  }
  void event(const fs::path& path, DocumentOrigin origin = DocumentOrigin::WatchedFolder) {
    message(pdf(path, origin));
  }

  // Lets `by` pass, with a round at every wake-up the loop asks for.
  void run_for(Millis by) {
    // The end is fixed before the rounds begin and the remainder is passed after them, so exactly
    // `by` goes by however many wake-ups fall into it. A wake-up right at the end is still played.
    const Instant end = clock.now() + by;
    while (const std::optional<Instant> wake = loop.next_wake_at()) {
      if (*wake > end) break;
      // For an overdue wake-up the distance is negative; the clock then stays where it is.
      clock.advance(std::max(*wake - clock.now(), Millis{0}));
      ++wake_ups;
      round();
    }
    clock.advance(end - clock.now());
  }

  void round() {
    SettleLoop::Round r = loop.step(clock.now());
    for (auto& f : r.settled) handed.push_back(Handed{clock.now() - start, std::move(f)});
    if (r.recheck_folders) rechecks.push_back(clock.now() - start);
  }

  FakeClock clock;
  FakeFiles files;
  // Members are initialized in the order of declaration: the loop takes its lookup from files and
  // start reads the clock, so both must stand above.
  SettleLoop loop{files.status()};
  const Instant start = clock.now();
  std::vector<Handed> handed;
  std::vector<Millis> rechecks;
  int wake_ups = 0;
};

// The event at 0 takes the first stamp. At 1 s the stamp is unchanged but the event is too recent;
// at 2 s both conditions hold. These two checks are the wake-ups counted at the end, and the idle
// ten minutes add none.
TEST_F(SettleLoopTest, AFileWrittenInOneGoIsHandedOverOnceTwoSecondsAfterItsEvent) {
  files.write("/w/a.pdf", 2048);
  event("/w/a.pdf", DocumentOrigin::Downloads);
  EXPECT_EQ(loop.pending(), 1U);
  EXPECT_EQ(loop.next_wake_at(), clock.now() + kSettleCheckInterval);

  run_for(1s);  // the check one second later is too early
  EXPECT_TRUE(handed.empty());
  run_for(1s);
  const std::vector<Handed> expected = {{2000ms, {"/w/a.pdf", DocumentOrigin::Downloads}}};
  EXPECT_EQ(handed, expected);
  EXPECT_EQ(loop.pending(), 0U);

  run_for(10min);
  EXPECT_EQ(handed, expected);
  EXPECT_EQ(wake_ups, 2);
}

// The events come at 0, 0.5 and so on up to 5 s, and each starts the two quiet seconds anew. The
// hand-over therefore falls at 5 + 2 = 7 s.
TEST_F(SettleLoopTest, AGrowingFileSettlesTwoSecondsAfterItsLastWrite) {
  for (int i = 0; i <= 10; ++i) {  // an event every half second for five seconds
    files.write("/w/a.pdf", 1000U * static_cast<std::uint64_t>(i + 1));
    event("/w/a.pdf");
    run_for(500ms);
  }
  EXPECT_TRUE(handed.empty());
  run_for(5s);
  const std::vector<Handed> expected = {{7000ms, {"/w/a.pdf", DocumentOrigin::WatchedFolder}}};
  EXPECT_EQ(handed, expected);
}

// Two seconds since the event are not enough by themselves. At 2 s the event is old enough, but
// the size 200 differs from the 100 seen at 1 s, so the file waits.
TEST_F(SettleLoopTest, AFileThatChangesWithoutEventsIsHeldUntilTwoChecksAgree) {
  files.write("/w/a.pdf", 100);
  event("/w/a.pdf");
  run_for(1500ms);
  files.write("/w/a.pdf", 200);  // no event: the checks alone see it
  run_for(1000ms);
  files.write("/w/a.pdf", 300);
  run_for(5s);
  // Checks at 2 s and 3 s each see a new stamp; 4 s sees the one of 3 s.
  const std::vector<Handed> expected = {{4000ms, {"/w/a.pdf", DocumentOrigin::WatchedFolder}}};
  EXPECT_EQ(handed, expected);
}

// The write at 1.5 s is noticed at 2 s, and the stamp repeats at 3 s. Comparing sizes alone would
// have let the file go at 2 s.
TEST_F(SettleLoopTest, ATouchedFileOfTheSameSizeIsHeldToo) {
  files.write("/w/a.pdf", 100);
  event("/w/a.pdf");
  run_for(1500ms);
  files.write("/w/a.pdf", 100);  // same size, new modification time
  run_for(1000ms);
  EXPECT_TRUE(handed.empty());
  run_for(1000ms);
  ASSERT_EQ(handed.size(), 1U);
  EXPECT_EQ(handed[0].at, 3000ms);
}

// A missing time is compared like a value of its own. At 2 s a time has appeared and at 3 s it is
// gone again, both changes; at 4 s the stamp equals that of 3 s.
TEST_F(SettleLoopTest, AFileWithoutModificationTimeSettlesOnItsSize) {
  files.set("/w/a.pdf", FileStamp{100, std::nullopt});
  event("/w/a.pdf");
  run_for(1s);
  // A time appearing where there was none is a change.
  files.set("/w/a.pdf", FileStamp{100, FileTime{1'767'225'600, 0}});
  run_for(1s);
  EXPECT_TRUE(handed.empty());
  files.set("/w/a.pdf", FileStamp{100, std::nullopt});
  run_for(1s);
  EXPECT_TRUE(handed.empty());
  run_for(1s);
  ASSERT_EQ(handed.size(), 1U);
  EXPECT_EQ(handed[0].at, 4000ms);
}

TEST_F(SettleLoopTest, AFileThatDisappearsIsDroppedWithoutATrace) {
  files.write("/w/a.pdf", 100);
  event("/w/a.pdf");
  run_for(1500ms);
  files.remove("/w/a.pdf");
  // The check at 2 s gets no stamp and drops the entry, which leaves the loop nothing to wake up
  // for.
  run_for(1s);
  EXPECT_EQ(loop.pending(), 0U);
  EXPECT_FALSE(loop.next_wake_at().has_value());
  // Back again without an event: nobody is waiting for it any more.
  files.write("/w/a.pdf", 100);
  run_for(10s);
  EXPECT_TRUE(handed.empty());
}

// The age runs from the entry's first event and, unlike the quiet period, is not renewed by later
// ones. This bounds how long a file that keeps changing can stay pending. The clock is advanced
// directly, so the rounds in this loop come from the events.
TEST_F(SettleLoopTest, APathWithEventsForMoreThanTenMinutesIsDropped) {
  files.write("/w/a.pdf", 1);
  event("/w/a.pdf");
  for (int second = 1; second <= 600; ++second) {
    clock.advance(1s);
    files.write("/w/a.pdf", static_cast<std::uint64_t>(second) + 1);
    event("/w/a.pdf");
  }
  EXPECT_EQ(loop.pending(), 1U);  // exactly 600 s is not more than 600 s
  clock.advance(1s);
  files.write("/w/a.pdf", 1000);
  event("/w/a.pdf");
  EXPECT_EQ(loop.pending(), 0U);
  EXPECT_TRUE(handed.empty());

  // A later event starts a new entry with a new age.
  clock.advance(1s);
  event("/w/a.pdf");
  run_for(3s);
  ASSERT_EQ(handed.size(), 1U);
  EXPECT_EQ(handed[0].at, 602s + 2s);
}

TEST_F(SettleLoopTest, TheFirstMessagesOriginStays) {
  files.write("/w/a.pdf", 100);
  event("/w/a.pdf", DocumentOrigin::MyjackTemp);
  clock.advance(500ms);
  event("/w/a.pdf", DocumentOrigin::WatchedFolder);
  run_for(5s);
  ASSERT_EQ(handed.size(), 1U);
  EXPECT_EQ(handed[0].file.origin, DocumentOrigin::MyjackTemp);
  EXPECT_EQ(handed[0].at, 2500ms);  // the later event postponed it
}

// b changes right after the check at 1 s, so at 2 s a is handed over and b stays; b's stamp
// repeats at 3 s.
TEST_F(SettleLoopTest, PendingCountsThePathsStillSettling) {
  files.write("/w/a.pdf", 1);
  files.write("/w/b.pdf", 1);
  event("/w/a.pdf");
  event("/w/b.pdf");
  EXPECT_EQ(loop.pending(), 2U);
  run_for(1s);
  files.write("/w/b.pdf", 2);  // b keeps changing
  run_for(1s);
  EXPECT_EQ(loop.pending(), 1U);
  EXPECT_EQ(loop.files().count("/w/b.pdf"), 1U);
  run_for(2s);
  EXPECT_EQ(loop.pending(), 0U);
  EXPECT_EQ(handed.size(), 2U);
}

// Noting a message looks nothing up, and both messages for a share one entry, so three messages
// lead to two lookups in the round.
TEST_F(SettleLoopTest, EachRoundLooksAtEveryPendingPathOnce) {
  files.write("/w/a.pdf", 1);
  files.write("/w/b.pdf", 1);
  loop.note_watch_message(pdf("/w/a.pdf"), clock.now());
  loop.note_watch_message(pdf("/w/b.pdf"), clock.now());
  loop.note_watch_message(pdf("/w/a.pdf"), clock.now());
  round();
  EXPECT_EQ(files.calls, 2);
}

TEST_F(SettleLoopTest, NoWakeUpsWhileNothingIsPending) {
  EXPECT_FALSE(loop.next_wake_at().has_value());
  run_for(1h);
  EXPECT_EQ(wake_ups, 0);
  EXPECT_EQ(files.calls, 0);
}

// Handing over removes the entry, so the event at 3 s starts a fresh one that is due at 5 s.
TEST_F(SettleLoopTest, APathHandedOverAndChangedAgainIsHandedOverAgain) {
  files.write("/w/a.pdf", 1);
  event("/w/a.pdf");
  run_for(3s);
  files.write("/w/a.pdf", 2);
  event("/w/a.pdf");
  run_for(3s);
  ASSERT_EQ(handed.size(), 2U);
  EXPECT_EQ(handed[1].at, 5000ms);
}

// A repeated rescan does not postpone the re-check, unlike a repeated event for a file; a steady
// stream could otherwise hold it off indefinitely. The last rescan comes at 11 s and is due at 13
// s.
TEST_F(SettleLoopTest, RescansInABurstLeadToOneRecheckTwoSecondsAfterTheFirst) {
  message(rescan());
  EXPECT_EQ(loop.next_wake_at(), clock.now() + kRecheckDelay);
  clock.advance(1s);
  message(rescan());
  run_for(10s);
  EXPECT_EQ(rechecks, std::vector<Millis>{2000ms});
  EXPECT_EQ(wake_ups, 1);  // and nothing else woke the loop

  message(rescan());  // after the re-check: a new one
  run_for(10s);
  EXPECT_EQ(rechecks, (std::vector<Millis>{2000ms, 13000ms}));
}

// The round after the rescan at 0.5 s looks at the file too and moves its next checks to 1.5 s and
// 2.5 s. The hand-over and the re-check thus fall into one step, and neither may suppress the
// other.
TEST_F(SettleLoopTest, ARecheckDueWhileFilesSettleComesOnTime) {
  files.write("/w/a.pdf", 1);
  event("/w/a.pdf");
  clock.advance(500ms);
  message(rescan());
  run_for(5s);
  EXPECT_EQ(rechecks, std::vector<Millis>{2500ms});
  ASSERT_EQ(handed.size(), 1U);
  EXPECT_EQ(handed[0].at, 2500ms);
}

// The window is 900,000 ms long without its far end: 899,999 ms counts, 900,000 ms does not. Times
// in the future are left out, and the extension matches in either case.
TEST(RecentPdfFiles, PdfsChangedInTheLastFifteenMinutes) {
  test::Sandbox box;
  const std::int64_t now = 1'767'225'600'000;
  struct Entry {
    const char* name;
    std::int64_t age_millis;  // negative: in the future
    bool recent;
  };
  const Entry entries[] = {
      {"now.pdf", 0, true},
      {"UPPER.PDF", 60'000, true},
      {"edge.pdf", 899'999, true},
      {"old.pdf", 900'000, false},
      {"older.pdf", 86'400'000, false},
      {"future.pdf", -1'000, false},
      {"notes.txt", 0, false},
  };
  std::vector<fs::path> expected;
  for (const auto& e : entries) {
    const fs::path p = box.file(e.name, "x");
    test::set_mtime(p, now - e.age_millis);
    if (e.recent) expected.push_back(p);
  }
  // The kind is not examined, and a link counts by its own time.
  fs::create_directory(box.path() / "dir.pdf");
  test::set_mtime(box.path() / "dir.pdf", now);
  expected.push_back(box.path() / "dir.pdf");
  // This link is new and its target old, so it is listed; the link below is the reverse and is
  // not. Following the links would swap the two results.
  fs::create_symlink(box.path() / "old.pdf", box.path() / "new-link.pdf");
  test::set_mtime(box.path() / "new-link.pdf", now);
  expected.push_back(box.path() / "new-link.pdf");
  fs::create_symlink(box.path() / "now.pdf", box.path() / "old-link.pdf");
  test::set_mtime(box.path() / "old-link.pdf", now - 3'600'000);
  (void)box.file("sub/inner.pdf", "x");

  // Directory order is unspecified, so both lists are sorted. sub/inner.pdf is not expected
  // because the search does not descend into subfolders.
  auto recent = recent_pdf_files(box.path(), now);
  std::sort(recent.begin(), recent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recent, expected);
  EXPECT_TRUE(recent_pdf_files(box.path() / "gone", now).empty());
}

// A FolderWatch that is no FolderWatcher: the re-check leaves it alone.
class OtherWatch final : public FolderWatch {
 public:
  void restart_folder_watch(const std::vector<EnabledFolder>& /*folders*/) override { ++restarts; }
  [[nodiscard]] std::uint64_t pending() const override { return 0; }
  int restarts = 0;
};

// A paired core watching two own folders of the sandbox through a
// FolderWatcher over the fake kernel side.
class RecheckFoldersTest : public ::testing::Test {
 protected:
  // Both folders enter the settings but are not created here; each test makes those that should
  // exist at its start.
  RecheckFoldersTest() {
    fs::create_directories(home);
    f.pair();
    auto store = f.core().store.lock();
    store->settings.watch_folders = {a.native(), b.native()};
  }

  FolderWatcher& install_watcher() {
    // The reference is taken before the move and stays good until the core's watcher slot is
    // emptied or replaced.
    auto w = std::make_unique<FolderWatcher>(channel, pending, f.clock, fake.backend());
    FolderWatcher& held = *w;
    *f.core().watcher.lock() = std::move(w);
    return held;
  }

  // Counts rebuilds by the line the watcher logs for each, so it depends on that message beginning
  // with "watching ".
  [[nodiscard]] int rebuilds() const {
    const auto entries = log.entries();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
      return e.target == log_target::kWatcher && e.message.starts_with("watching ");
    }));
  }

  test::CoreFixture f;
  const fs::path home = f.sandbox.path() / "home";
  // Keeps lookups under HOME inside the sandbox. It needs home, which needs f, so the order of
  // these members matters.
  test::ScopedEnv home_env{"HOME", home.native()};
  const fs::path a = f.sandbox.path() / "a";
  const fs::path b = f.sandbox.path() / "b";
  LogCapture log;
  test::FakeWatchBackend fake;
  std::shared_ptr<WatchChannel> channel = std::make_shared<WatchChannel>(f.clock);
  std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(RecheckFoldersTest, NothingChangedNothingIsRebuilt) {
  fs::create_directories(a);
  FolderWatcher& watcher = install_watcher();
  restart_watchers(f.core());
  recheck_folders(f.core());
  recheck_folders(f.core());
  EXPECT_EQ(rebuilds(), 1);
  EXPECT_EQ(watcher.present(), std::vector<fs::path>{a});
}

TEST_F(RecheckFoldersTest, AFolderThatCameIntoExistenceIsWatchedAndSearched) {
  fs::create_directories(a);
  FolderWatcher& watcher = install_watcher();
  restart_watchers(f.core());

  fs::create_directories(b);
  // A file already in the folder caused no event, so the re-check has to search for it and send
  // the message itself. Its time comes from the core's clock, not the machine's, to give it a
  // known age of one minute.
  test::set_mtime(f.sandbox.file("b/scan.pdf", "x"), f.clock.wall_millis() - 60'000);
  recheck_folders(f.core());
  EXPECT_EQ(rebuilds(), 2);
  EXPECT_EQ(watcher.present(), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(log.contains(LogLevel::Info, "b appeared"));
  const auto m = channel->try_recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, pdf(b / "scan.pdf"));
}

TEST_F(RecheckFoldersTest, AFolderDeletedAndMadeAgainIsTakenUpAgain) {
  fs::create_directories(a);
  fs::create_directories(b);
  FolderWatcher& watcher = install_watcher();
  restart_watchers(f.core());

  fs::remove_all(b);
  // This is the second rebuild. It records that b is gone, so the next re-check can see it appear.
  recheck_folders(f.core());
  EXPECT_EQ(watcher.present(), std::vector<fs::path>{a});
  EXPECT_TRUE(log.contains(LogLevel::Info, "watching 1 folders, 1 not there yet"));

  fs::create_directories(b);
  test::set_mtime(f.sandbox.file("b/again.pdf", "x"), f.clock.wall_millis());
  test::set_mtime(f.sandbox.file("b/future.pdf", "x"), f.clock.wall_millis() + 60'000);
  recheck_folders(f.core());
  EXPECT_EQ(rebuilds(), 3);
  EXPECT_TRUE(log.contains(LogLevel::Info, "b appeared"));
  std::vector<WatchMessage> sent;
  while (auto m = channel->try_recv()) sent.push_back(std::move(*m));
  EXPECT_EQ(sent, std::vector<WatchMessage>{pdf(b / "again.pdf")});
}

TEST_F(RecheckFoldersTest, AWatchOfAnotherKindIsLeftAlone) {
  auto other = std::make_unique<OtherWatch>();
  // The core owns the object after the move, so held may be read only until the reset below.
  OtherWatch& held = *other;
  *f.core().watcher.lock() = std::move(other);
  fs::create_directories(a);
  recheck_folders(f.core());
  EXPECT_EQ(held.restarts, 0);

  f.core().watcher.lock()->reset();
  recheck_folders(f.core());  // no watch at all: nothing to do
}

TEST(StartFolderWatcher, InstallsTheWatcherAndTheRecheckHookAndStopsCleanly) {
  test::CoreFixture f;
  test::ScopedEnv home_env{"HOME", (f.sandbox.path() / "home").native()};
  test::FakeWatchBackend fake;
  f.pair();
  const fs::path a = f.sandbox.path() / "a";
  f.core().store.lock()->settings.watch_folders = {a.native()};

  start_folder_watcher(f.core(), [](const fs::path&, DocumentOrigin) {}, fake.backend());
  ASSERT_TRUE(f.core().hooks.recheck_folders);
  {
    // The braces release the lock before the calls below, which work with the same watcher.
    auto watcher = f.core().watcher.lock();
    ASSERT_NE(dynamic_cast<FolderWatcher*>(watcher->get()), nullptr);
    EXPECT_EQ((*watcher)->pending(), 0U);
  }

  restart_watchers(f.core());
  // The folder does not exist yet, so nothing is registered until the re-check finds it.
  EXPECT_TRUE(fake.state().added.empty());
  fs::create_directories(a);
  f.core().hooks.recheck_folders(f.core());  // what the housekeeping tick calls
  EXPECT_EQ(fake.state().added, std::vector<fs::path>{a});

  // The loop ends with its channel; the core's pool then joins it when the
  // fixture goes (a loop still running would hang the test there).
  stop_folder_watcher(f.core());
  EXPECT_FALSE(*f.core().watcher.lock());
}

}  // namespace
}  // namespace tessaro
