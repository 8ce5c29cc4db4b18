// The settle loop: collects the paths the folder watcher reports and hands
// a path to the intake only once its file has been left alone for at least
// 2 seconds and shows the same size and modification time at two checks
// in a row. A path whose file disappears, or whose first message is more
// than 600 seconds old, is dropped. A Rescan (a missing folder may have
// appeared) re-checks the folders 2 seconds later; the housekeeping tick
// re-checks them every minute through the core's recheck_folders hook.
//
// SettleLoop holds every decision and is driven by step(now); the task
// run_watch_loop only waits on the channel and the loop's next wake-up, so
// tests drive SettleLoop on a FakeClock without threads.
//
//   start_folder_watcher(core, intake);  // at start-up, then restart_watchers(core)
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/records.hpp"
#include "pipeline/watcher.hpp"
#include "runtime/clock.hpp"

namespace tessaro {

struct Core;

// A round of checks runs after every batch of messages and, while paths are
// pending, one interval after the previous round.
inline constexpr Millis kSettleCheckInterval{1'000};
// The least time since a path's latest message before it may settle.
inline constexpr Millis kSettleQuietTime{2'000};
// An entry whose first message is older than this is dropped.
inline constexpr Millis kSettleGiveUpAge{600'000};
// Between a Rescan and the folder re-check.
inline constexpr Millis kRecheckDelay{2'000};
// An appeared folder's PDFs modified less than this long ago are taken in.
inline constexpr Millis kRecentWindow{900'000};

// One path waiting to settle.
struct PendingFile {
  Instant first_seen;  // the first message since the entry was made
  Instant last_event;  // the latest message
  std::optional<FileStamp> previous;  // at the previous check; none before the first
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;  // of the first message
};

struct SettledFile {
  std::filesystem::path path;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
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
  // path's entry (the first message's origin stays), a Rescan schedules
  // one re-check kRecheckDelay later unless one is scheduled already.
  void note_watch_message(const WatchMessage& message, Instant now);

  struct Round {
    std::vector<SettledFile> settled;  // to hand to the intake, each once
    bool recheck_folders = false;      // the scheduled re-check is due
  };
  // Checks every pending path once at `now`: a vanished file or one older
  // than the give-up age is dropped, a settled one is handed out, any other
  // keeps its stamp for the next check.
  [[nodiscard]] Round step(Instant now);

  // When step() wants to run again without a message: one interval after
  // the last round while paths are pending, or when the re-check is due.
  // None while nothing is pending or scheduled: the loop then sleeps until
  // the next message.
  [[nodiscard]] std::optional<Instant> next_wake_at() const;

  // Paths still settling.
  [[nodiscard]] std::size_t pending() const { return files_.size(); }
  [[nodiscard]] const std::map<std::filesystem::path, PendingFile>& files() const { return files_; }

 private:
  FileStatus status_;
  std::map<std::filesystem::path, PendingFile> files_;  // keyed by the path as the message carried it
  std::optional<Instant> next_check_at_;
  std::optional<Instant> recheck_at_;
};

// Hands one settled path to the intake. Called on one of the loop's
// kIntakeThreads intake threads, with no lock of the core held; it may wait
// (for a permit, a child process).
using IntakeFn = std::function<void(std::filesystem::path path, DocumentOrigin origin)>;

// Threads that run intakes for the settle loop; further settled files wait
// in its queue.
inline constexpr int kIntakeThreads = 4;

// The task that drives a SettleLoop on the core's clock: receives from
// `channel`, stores the count of pending paths into `pending` after every
// round, spawns `intake` on the core's task pool for each settled path and
// recheck_folders for a due re-check. Returns once the channel is closed
// and drained (the FolderWatcher closes it when it goes).
void run_watch_loop(Core& core, WatchChannel& channel, std::atomic<std::uint64_t>& pending, const IntakeFn& intake);

// Rebuilds the watch when the folders of folders_to_watch that exist now
// are not the ones that existed at the last rebuild. Takes the Store lock
// (for the list) and releases it before it takes the watcher lock; the
// caller must hold neither. Any thread; does nothing without a
// FolderWatcher.
void recheck_folders(Core& core);

// The PDF entries directly in `folder`, in listing order, whose own
// modification time (links not followed) lies less than kRecentWindow
// before `now_wall_millis` and not after it. Their kind is not examined:
// the settle check drops what is no regular file.
[[nodiscard]] std::vector<std::filesystem::path> recent_pdf_files(const std::filesystem::path& folder,
                                                                  std::int64_t now_wall_millis);

// Start-up: makes the watch channel and the pending count, starts
// run_watch_loop on the core's task pool, puts an empty FolderWatcher into
// `core.watcher` and installs recheck_folders as `core.hooks.recheck_folders`.
// Call before the tasks that read the hooks start, then restart_watchers.
void start_folder_watcher(Core& core, IntakeFn intake, WatchBackend backend = inotify_backend());

// Takes the FolderWatcher out of `core.watcher` and lets it go outside the
// watcher lock: its threads are joined and the channel closed, so the loop
// ends and the core's task pool can join it. The program ends without it;
// whoever destroys a core that start_folder_watcher was given calls it first.
void stop_folder_watcher(Core& core);

}  // namespace tessaro
