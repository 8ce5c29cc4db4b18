#include "pipeline/watch/folder_watching.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/intake/intake.hpp"
#include "runtime/task_pool.hpp"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

// An intake thread's work for one settled path. A failure that may pass
// (a share that hiccups, a full disk, the open-file limit) must not lose
// the document: the loop keeps the path and a fresh intake reads it anew
// later, for as long as it takes. The WARN comes once per file, at the
// failure that makes it more than a hiccup.
void take_in(const IntakeFn& intake, WatchChannel& channel, const SettledFile& file) {
  const IntakeOutcome outcome = intake(file.path, file.origin);
  if (outcome.end != IntakeEnd::Dropped || !outcome.transient) return;
  const std::uint32_t tries = file.tries == std::numeric_limits<std::uint32_t>::max() ? file.tries : file.tries + 1;
  if (tries == kIntakeTriesBeforeWarning) {
    log_warn(log_target::kIntake, "a PDF was not taken in after {} tries: {}", tries, outcome.text);
  }
  (void)channel.send(WatchMessage{WatchMessage::NotTakenIn{file.path, file.origin, tries}});
}

}  // namespace

void run_watch_loop(Core& core, WatchChannel& channel, std::atomic<std::uint64_t>& pending,
                    std::atomic<std::uint64_t>& retrying, const IntakeFn& intake) {
  // Settled files wait in this pool's queue, not on threads of their own:
  // every intake waits for one of the two intake permits anyway, and a burst
  // of a thousand files must not become a thousand waiting threads. A few
  // threads more than permits keep the next files' cheap checks going.
  BlockingPool intakes(core.clock(), BlockingPool::Options{.name = "intake", .max_threads = kIntakeThreads});
  SettleLoop loop;
  while (true) {
    std::optional<WatchMessage> first;
    if (const std::optional<Instant> wake = loop.next_wake_at()) {
      const Millis wait = std::max(*wake - core.clock().now(), Millis{0});
      Result<WatchMessage> got = channel.recv_for(wait);
      if (got) {
        first = std::move(got).value();
      } else if (got.error().kind == ErrorKind::Cancelled) {
        break;
      }
    } else {
      // Nothing pending: no timer at all until the next message.
      first = channel.recv();
      if (!first) break;
    }

    const Instant now = core.clock().now();
    if (first) loop.note_watch_message(*first, now);
    while (std::optional<WatchMessage> more = channel.try_recv()) loop.note_watch_message(*more, now);
    SettleLoop::Round round = loop.step(now);
    pending.store(loop.pending());
    retrying.store(loop.retrying().size());

    for (SettledFile& file : round.settled) {
      (void)intakes.spawn([&intake, &channel, file = std::move(file)] { take_in(intake, channel, file); });
    }
    // On the pool, not here: a rebuild joins the watch threads and lists
    // folders, and the loop keeps checking meanwhile.
    if (round.recheck_folders) (void)core.tasks().spawn([c = &core] { c->events().recheck_folders(); });
  }
  // Pending paths are lost with the loop; the updater must not wait on them.
  pending.store(0);
  retrying.store(0);
}

FolderWatching::FolderWatching(Core& core, WatchBackend backend, IntakeFn intake)
    : core_(core),
      backend_(std::move(backend)),
      after_disk_(std::make_shared<AfterDisk>(core.store())),
      intake_(std::move(intake)),
      pending_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      retrying_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  if (!intake_) {
    // The loop's copy keeps the AfterDisk for as long as an intake thread
    // may still hand it something.
    intake_ = [c = &core, after_disk = after_disk_](const fs::path& path, DocumentOrigin origin) {
      IntakeOptions options;
      options.after_disk = after_disk.get();
      return intake_file(*c, path, origin, options);
    };
  }
}

FolderWatching::~FolderWatching() { stop(); }

void FolderWatching::start() {
  after_disk_->start();
  auto channel = std::make_shared<WatchChannel>(core_.clock());
  // The loop's own copies: it outlives this object until the channel closes.
  const bool started =
      core_.tasks().spawn([c = &core_, channel, pending = pending_, retrying = retrying_, intake = intake_] {
        run_watch_loop(*c, *channel, *pending, *retrying, intake);
      });
  if (!started) log_warn(log_target::kWatcher, "settle loop not started: the task pool is shutting down");

  // Let go outside the lock: a watcher that goes joins its threads first.
  std::unique_ptr<FolderWatcher> replaced;
  {
    auto watcher = watcher_.lock();
    replaced = std::exchange(*watcher, std::make_unique<FolderWatcher>(channel, pending_, core_.clock(), backend_));
  }
}

void FolderWatching::restart(const std::vector<EnabledFolder>& folders) {
  auto watcher = watcher_.lock();
  if (*watcher) (*watcher)->restart_folder_watch(folders);
}

void FolderWatching::recheck() {
  // Store lock inside, released before the watch's lock is taken.
  const std::vector<EnabledFolder> folders = folders_to_watch(core_);
  // Which folders exist, and which folders they are: one deleted and made
  // again between two re-checks exists as before but is no longer watched.
  const std::vector<PresentFolder> existing = present_folders(folders);

  {
    auto watcher = watcher_.lock();
    if (!*watcher) return;
    // Also when nothing was rebuilt: what failed may pass by now.
    (*watcher)->retry_failed_intakes();
    if ((*watcher)->still_watches(existing)) return;
  }
  // A folder made again may now be another folder: the intake matches files
  // against what the folders are at this rebuild, like after any other.
  note_watch_rebuild(core_, folders);
  auto watcher = watcher_.lock();
  if (*watcher) (*watcher)->restart_folder_watch(folders);
}

std::uint64_t FolderWatching::pending() const { return pending_->load(); }

std::uint64_t FolderWatching::retrying() const { return retrying_->load(); }

void FolderWatching::stop() {
  std::unique_ptr<FolderWatcher> watcher;
  {
    auto slot = watcher_.lock();
    watcher = std::move(*slot);
  }
  watcher.reset();
  after_disk_->stop();
}

}  // namespace tessaro
