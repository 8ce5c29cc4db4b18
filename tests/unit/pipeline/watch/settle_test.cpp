#include "pipeline/watch/settle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WatchMessage pdf(fs::path path, DocumentOrigin origin = DocumentOrigin::WatchedFolder) {
  return WatchMessage{WatchMessage::Pdf{std::move(path), origin}};
}
WatchMessage rescan() { return WatchMessage{WatchMessage::Rescan{}}; }
WatchMessage retry_now() { return WatchMessage{WatchMessage::RetryNow{}}; }

// Files as the settle loop sees them, changed by the test. Each write gets
// a new modification time unless one is given.
class FakeFiles {
 public:
  void write(const fs::path& path, std::uint64_t size) { files_[path] = FileStamp{size, FileTime{++tick_, 0}}; }
  void set(const fs::path& path, FileStamp stamp) { files_[path] = stamp; }
  void remove(const fs::path& path) { files_.erase(path); }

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
  void message(const WatchMessage& m) {
    loop.note_watch_message(m, clock.now());
    round();
  }
  void event(const fs::path& path, DocumentOrigin origin = DocumentOrigin::WatchedFolder) {
    message(pdf(path, origin));
  }

  // Lets `by` pass, with a round at every wake-up the loop asks for.
  void run_for(Millis by) {
    const Instant end = clock.now() + by;
    while (const std::optional<Instant> wake = loop.next_wake_at()) {
      if (*wake > end) break;
      clock.advance(std::max(*wake - clock.now(), Millis{0}));
      ++wake_ups;
      round();
    }
    clock.advance(end - clock.now());
  }

  // The intake of a handed path fails at once, in a way that may pass, this
  // many times (counted over all paths); the intake thread then tells the
  // loop as it does.
  int failures_left = 0;

  void round() {
    SettleLoop::Round r = loop.step(clock.now());
    for (auto& f : r.settled) {
      if (failures_left > 0) {
        --failures_left;
        loop.note_watch_message(WatchMessage{WatchMessage::NotTakenIn{f.path, f.origin, f.tries + 1}}, clock.now());
      }
      handed.push_back(Handed{clock.now() - start, std::move(f)});
    }
    if (r.recheck_folders) rechecks.push_back(clock.now() - start);
  }

  FakeClock clock;
  FakeFiles files;
  SettleLoop loop{files.status()};
  const Instant start = clock.now();
  std::vector<Handed> handed;
  std::vector<Millis> rechecks;
  int wake_ups = 0;
};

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
  run_for(1s);
  EXPECT_EQ(loop.pending(), 0U);
  EXPECT_FALSE(loop.next_wake_at().has_value());
  // Back again without an event: nobody is waiting for it any more.
  files.write("/w/a.pdf", 100);
  run_for(10s);
  EXPECT_TRUE(handed.empty());
}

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

// ---- failed intakes ----

TEST(IntakeRetryWait, DoublesFromTwoSecondsUpToAMinute) {
  const std::pair<std::uint32_t, Millis> cases[] = {
      {0, 2s},  {1, 2s},  {2, 4s},  {3, 8s},    {4, 16s},
      {5, 32s}, {6, 60s}, {7, 60s}, {100, 60s}, {std::numeric_limits<std::uint32_t>::max(), 60s},
  };
  for (const auto& [failures, wait] : cases) EXPECT_EQ(intake_retry_wait(failures), wait) << failures;
}

// Reads of a share fail for a while: the path is handed over again and
// again, each time after a longer wait, its failures counted, until an
// intake takes it in; then it is not handed over any more.
TEST_F(SettleLoopTest, AFailedIntakeIsTriedAgainWithAGrowingWaitUntilItIsTakenIn) {
  files.write("/w/a.pdf", 2048);
  failures_left = 7;
  event("/w/a.pdf", DocumentOrigin::Downloads);
  run_for(1h);

  const auto at = [](Millis t, std::uint32_t tries) {
    return Handed{t, {"/w/a.pdf", DocumentOrigin::Downloads, tries}};
  };
  const std::vector<Handed> expected = {at(2s, 0),  at(4s, 1),  at(8s, 2),   at(16s, 3),
                                        at(32s, 4), at(64s, 5), at(124s, 6), at(184s, 7)};
  EXPECT_EQ(handed, expected);
  EXPECT_TRUE(loop.retrying().empty());
  EXPECT_FALSE(loop.next_wake_at().has_value());
  // Waiting for a retry is no settling: the updater's quiet moment is not held up.
  EXPECT_EQ(loop.pending(), 0U);
}

TEST_F(SettleLoopTest, AWaitingPathIsNoPendingOneAndWakesTheLoopOnlyWhenDue) {
  files.write("/w/a.pdf", 2048);
  failures_left = 4;
  event("/w/a.pdf");
  run_for(20s);  // handed at 2 s, 4 s, 8 s and 16 s; the next try is due at 32 s
  ASSERT_EQ(handed.size(), 4U);
  EXPECT_EQ(loop.pending(), 0U);
  ASSERT_EQ(loop.retrying().size(), 1U);
  EXPECT_EQ(loop.retrying().begin()->second.tries, 4U);
  EXPECT_EQ(loop.next_wake_at(), start + 32s);
  const int before = wake_ups;
  run_for(11s);
  EXPECT_EQ(wake_ups, before);  // nothing between the tries
}

// A re-check of the folders may be the moment the share came back or the
// disk was cleared: every waiting path is tried at once.
TEST_F(SettleLoopTest, ARecheckTriesEveryWaitingPathAtOnce) {
  files.write("/w/a.pdf", 2048);
  files.write("/w/b.pdf", 4096);
  failures_left = 6;
  event("/w/a.pdf");
  event("/w/b.pdf");
  run_for(10s);  // each handed at 2 s, 4 s and 8 s; the next tries at 16 s
  ASSERT_EQ(handed.size(), 6U);
  ASSERT_EQ(loop.retrying().size(), 2U);

  message(retry_now());
  ASSERT_EQ(handed.size(), 8U);
  EXPECT_EQ(handed[6].at, 10s);
  EXPECT_EQ(handed[7].at, 10s);
  EXPECT_EQ(handed[6].file.tries, 3U);
  EXPECT_TRUE(loop.retrying().empty());

  // Nothing waits: a re-check changes nothing.
  message(retry_now());
  run_for(1h);
  EXPECT_EQ(handed.size(), 8U);
}

// The file changed while it waited for its next try: it settles again like
// any changed file, and its failures are still counted (so the WARN comes
// once, not again from the start).
TEST_F(SettleLoopTest, AnEventForAWaitingPathSettlesItAgainWithItsTriesKept) {
  files.write("/w/a.pdf", 2048);
  failures_left = 3;
  event("/w/a.pdf");
  run_for(9s);  // handed at 2 s, 4 s and 8 s; the next try is due at 16 s
  ASSERT_EQ(handed.size(), 3U);

  files.write("/w/a.pdf", 3000);
  event("/w/a.pdf");
  EXPECT_TRUE(loop.retrying().empty());
  EXPECT_EQ(loop.pending(), 1U);
  run_for(1h);
  ASSERT_EQ(handed.size(), 4U);
  EXPECT_EQ(handed[3], (Handed{11s, {"/w/a.pdf", DocumentOrigin::WatchedFolder, 3}}));
}

// An event came while the intake ran: the path settles anew, and the
// failure is counted there instead of being tried on its own as well.
TEST_F(SettleLoopTest, AFailureOfAPathThatSettlesAgainAlreadyIsCountedThere) {
  files.write("/w/a.pdf", 2048);
  event("/w/a.pdf");
  run_for(2s);
  ASSERT_EQ(handed.size(), 1U);
  files.write("/w/a.pdf", 3000);
  event("/w/a.pdf");
  message(WatchMessage{WatchMessage::NotTakenIn{"/w/a.pdf", DocumentOrigin::WatchedFolder, 1}});
  EXPECT_TRUE(loop.retrying().empty());
  run_for(1h);
  ASSERT_EQ(handed.size(), 2U);
  EXPECT_EQ(handed[1], (Handed{4s, {"/w/a.pdf", DocumentOrigin::WatchedFolder, 1}}));
}

}  // namespace
}  // namespace tessaro
