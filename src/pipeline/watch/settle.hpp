// The settle loop: collects the paths the folder watcher reports and hands
// a path to the intake only once its file has been left alone for at least
// 2 seconds and shows the same size and modification time at two checks
// in a row. A path whose file disappears, or whose first message is more
// than 600 seconds old, is dropped. A Rescan (a missing folder may have
// appeared) re-checks the folders 2 seconds later; the housekeeping tick
// re-checks them every minute (CoreEvents::recheck_folders).
//
// A path whose intake failed in a way that may pass (a read error of a
// share, a full disk, the open-file limit) is kept and handed to the intake
// again after a wait that grows with every failure (intake_retry_wait), and
// at once after every re-check of the folders, until an intake takes it in
// or drops it for a reason of its own (the file gone among them). A new
// event for it makes it settle again, its failures counted on.
//
// SettleLoop holds every decision and is driven by step(now); the task
// run_watch_loop (folder_watching.hpp) only waits on the channel and the
// loop's next wake-up, so tests drive SettleLoop on a FakeClock without
// threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/records.hpp"
#include "pipeline/watch/watcher.hpp"
#include "runtime/clock.hpp"

namespace tessaro {

// A round of checks runs after every batch of messages and, while paths are
// pending, one interval after the previous round.
inline constexpr Millis kSettleCheckInterval{1'000};
// The least time since a path's latest message before it may settle.
inline constexpr Millis kSettleQuietTime{2'000};
// An entry whose first message is older than this is dropped.
inline constexpr Millis kSettleGiveUpAge{600'000};
// Between a Rescan and the folder re-check.
inline constexpr Millis kRecheckDelay{2'000};
// The wait before the first retry of a failed intake; it doubles with each
// further failure up to the longest.
inline constexpr Millis kIntakeRetryFirst{2'000};
inline constexpr Millis kIntakeRetryLongest{60'000};

// The wait after the `failures`-th failed intake in a row of one path (0
// counts as 1): 2 s, 4 s, 8 s, 16 s, 32 s, then 60 s each time.
[[nodiscard]] Millis intake_retry_wait(std::uint32_t failures);

// One path waiting to settle.
struct PendingFile {
  Instant first_seen;                                     // the first message since the entry was made
  Instant last_event;                                     // the latest message
  std::optional<FileStamp> previous;                      // at the previous check; none before the first
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;  // of the first message
  std::uint32_t tries = 0;                                // failed intakes before this entry
};

// One path waiting for another intake after a failure that may pass.
struct RetryingFile {
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
  std::uint32_t tries = 0;  // failed intakes in a row
  Instant due;              // when it is handed to the intake again
};

struct SettledFile {
  std::filesystem::path path;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
  std::uint32_t tries = 0;  // intakes of this path that failed in a way that may pass
  friend bool operator==(const SettledFile&, const SettledFile&) = default;
};

// The stamp of a path now; file_size_and_mtime outside tests. Called on the
// loop's thread, once per pending path and round.
using FileStatus = std::function<std::optional<FileStamp>(const std::filesystem::path& path)>;

// The settle rule as a state machine. One thread at a time.
class SettleLoop {
 public:
  explicit SettleLoop(FileStatus status = file_size_and_mtime);

  // Applies one message received at `now`: a Pdf makes or refreshes the
  // path's entry (the first message's origin stays; a path waiting for a
  // retry settles again instead, its tries kept); a Rescan schedules one
  // re-check kRecheckDelay later unless one is scheduled already; a
  // NotTakenIn keeps the path for a retry intake_retry_wait(tries) later
  // (or, when it is settling again already, counts its tries there); a
  // RetryNow makes every retry due now.
  void note_watch_message(const WatchMessage& message, Instant now);

  struct Round {
    std::vector<SettledFile> settled;  // to hand to the intake, each once
    bool recheck_folders = false;      // the scheduled re-check is due
  };
  // Checks every pending path once at `now`: a vanished file or one older
  // than the give-up age is dropped, a settled one is handed out, any other
  // keeps its stamp for the next check. Every retry that is due is handed
  // out as well (with its tries); the intake finds out whether its file is
  // still there.
  [[nodiscard]] Round step(Instant now);

  // When step() wants to run again without a message: one interval after
  // the last round while paths are pending, when the re-check is due, or
  // when the first retry is due. None while nothing is pending or
  // scheduled: the loop then sleeps until the next message.
  [[nodiscard]] std::optional<Instant> next_wake_at() const;

  // Paths still settling.
  [[nodiscard]] std::size_t pending() const { return files_.size(); }
  [[nodiscard]] const std::map<std::filesystem::path, PendingFile>& files() const { return files_; }
  // Paths waiting for another intake.
  [[nodiscard]] const std::map<std::filesystem::path, RetryingFile>& retrying() const { return retries_; }

 private:
  FileStatus status_;
  std::map<std::filesystem::path, PendingFile> files_;  // keyed by the path as the message carried it
  // Apart from files_: a path is in one of the two at most.
  std::map<std::filesystem::path, RetryingFile> retries_;
  std::optional<Instant> next_check_at_;
  std::optional<Instant> recheck_at_;
};

}  // namespace tessaro
