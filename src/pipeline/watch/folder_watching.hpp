// The folder watching duty: the watch channel, the count of paths still
// settling, the settle loop on the core's task pool and the FolderWatcher
// (watcher.hpp), which is rebuilt whenever the folders to watch change.
//
//   FolderWatching watching(core);  // built by the composition root
//   watching.start();               // the settle loop runs from now on
//   watching.restart(folders_to_watch(core));
//
// Settled files go to `intake` (intake_file unless a test hands in another)
// on one of the loop's kIntakeThreads intake threads. intake_file leaves
// its wait for the disk to the duty's AfterDisk, so an intake thread takes
// the next file while the batch with its document is written. A Rescan's re-check
// goes through CoreEvents::recheck_folders, which the composition root
// routes back to recheck().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/records.hpp"
#include "pipeline/intake/intake.hpp"
#include "pipeline/watch/settle.hpp"
#include "pipeline/watch/watcher.hpp"
#include "platform/linux/inotify_source.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

class Core;

// Hands one settled path to the intake and tells how it ended. Called on
// one of the loop's kIntakeThreads intake threads, with no lock of the core
// held; it may wait (for a permit, a child process).
using IntakeFn = std::function<IntakeOutcome(std::filesystem::path path, DocumentOrigin origin)>;

// A path whose intake failed in a way that may pass (IntakeOutcome::transient)
// is tried again and again (settle.hpp); after this many failures in a row
// one WARN says so, and the tries go on.
inline constexpr std::uint32_t kIntakeTriesBeforeWarning = 4;

// Threads that run intakes for the settle loop; further settled files wait
// in its queue. Beyond the two permits: an intake's cheap checks and its
// writing run without a permit, and must not keep the next files from
// theirs.
inline constexpr int kIntakeThreads = 8;

// The task that drives a SettleLoop on the core's clock: receives from
// `channel`, stores the count of pending paths into `pending` and of paths
// waiting for a retry into `retrying` after every round, hands each settled
// path to `intake` on one of its intake threads (and, after a transient
// failure, back into the channel as NotTakenIn with one more try), and,
// for a due re-check, spawns CoreEvents::recheck_folders on the core's task
// pool. Returns once the channel is closed and drained (the FolderWatcher
// closes it when it goes). `intake` must not be empty.
void run_watch_loop(Core& core, WatchChannel& channel, std::atomic<std::uint64_t>& pending,
                    std::atomic<std::uint64_t>& retrying, const IntakeFn& intake);

class FolderWatching {
 public:
  // An empty `intake` takes each settled path in with intake_file.
  explicit FolderWatching(Core& core, WatchBackend backend = inotify_backend(), IntakeFn intake = {});
  FolderWatching(const FolderWatching&) = delete;
  FolderWatching& operator=(const FolderWatching&) = delete;
  // stop().
  ~FolderWatching();

  // Starts the settle loop on the core's task pool and puts an empty
  // FolderWatcher in place. Once, before the first restart.
  void start();
  // Watches exactly `folders` from now on (CoreEvents::restart_folder_watch).
  // Any thread; blocks for the rebuild; must not be called with the Store
  // lock held.
  void restart(const std::vector<EnabledFolder>& folders);
  // Rebuilds the watch when the folders of folders_to_watch that exist now
  // are not the ones that existed at the last rebuild (by path and by
  // device and inode), or a watch was dropped since, and has every path
  // that waits for another intake tried at once. Takes the Store lock
  // (for the list) and releases it before it takes the watch's lock; the
  // caller must hold neither. Any thread; does nothing before start().
  void recheck();
  // Paths still settling (the updater's quiet-moment test).
  [[nodiscard]] std::uint64_t pending() const;
  // Paths whose intake failed in a way that may pass, waiting for another
  // try. Not part of the quiet-moment test: a disk may stay full for hours.
  [[nodiscard]] std::uint64_t retrying() const;
  // Lets the FolderWatcher go outside the lock: its threads are joined and
  // the channel closed, so the loop ends and the core's task pool can join
  // it; then announces what the intakes left to the AfterDisk (an intake
  // still under way waits for its own batch from then on). Idempotent.
  void stop();

 private:
  Core& core_;
  WatchBackend backend_;
  // Finishes the default intake's runs once their batches are on disk.
  std::shared_ptr<AfterDisk> after_disk_;
  IntakeFn intake_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> retrying_;
  // Held for a rebuild: one rebuild at a time, and never with the Store lock.
  Guarded<std::unique_ptr<FolderWatcher>> watcher_;
};

}  // namespace tessaro
