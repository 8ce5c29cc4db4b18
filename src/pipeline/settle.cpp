#include "pipeline/settle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/watched_folders.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Monotonic times cannot run backwards, but a difference that cannot be
// formed counts as none rather than as a huge age.
Millis elapsed(Instant from, Instant to) { return to >= from ? to - from : Millis{0}; }

}  // namespace

SettleLoop::SettleLoop(FileStatus status) : status_(std::move(status)) {}

void SettleLoop::note_watch_message(const WatchMessage& message, Instant now) {
  if (std::holds_alternative<WatchMessage::Rescan>(message.value)) {
    // A burst of Rescans (a folder tree being made) leads to one re-check;
    // one that comes after the re-check was handed out schedules the next.
    if (!recheck_at_) recheck_at_ = now + kRecheckDelay;
    return;
  }
  const auto& pdf = std::get<WatchMessage::Pdf>(message.value);
  const auto [entry, made] = files_.try_emplace(pdf.path, PendingFile{now, now, std::nullopt, pdf.origin});
  if (!made) entry->second.last_event = now;
}

SettleLoop::Round SettleLoop::step(Instant now) {
  Round round;
  for (auto it = files_.begin(); it != files_.end();) {
    PendingFile& file = it->second;
    const std::optional<FileStamp> stamp = status_(it->first);
    // Gone, no longer a regular file, or not to be examined: never handed
    // over; a later event starts afresh.
    if (!stamp) {
      it = files_.erase(it);
      continue;
    }
    // A file that has kept changing for ten minutes is no download that is
    // about to finish.
    if (elapsed(file.first_seen, now) > kSettleGiveUpAge) {
      it = files_.erase(it);
      continue;
    }
    const bool quiet = elapsed(file.last_event, now) >= kSettleQuietTime;
    if (quiet && file.previous && *file.previous == *stamp) {
      round.settled.push_back(SettledFile{it->first, file.origin});
      it = files_.erase(it);
      continue;
    }
    file.previous = stamp;
    ++it;
  }
  if (recheck_at_ && now >= *recheck_at_) {
    recheck_at_.reset();
    round.recheck_folders = true;
  }
  // A fresh interval from this round: a stream of events keeps the checks
  // right behind each batch instead of on a fixed beat.
  next_check_at_ = files_.empty() ? std::nullopt : std::optional<Instant>(now + kSettleCheckInterval);
  return round;
}

std::optional<Instant> SettleLoop::next_wake_at() const {
  if (next_check_at_ && recheck_at_) return std::min(*next_check_at_, *recheck_at_);
  return next_check_at_ ? next_check_at_ : recheck_at_;
}

void run_watch_loop(Core& core, WatchChannel& channel, std::atomic<std::uint64_t>& pending, const IntakeFn& intake) {
  // Settled files wait in this pool's queue, not on threads of their own:
  // every intake waits for one of the two intake permits anyway, and a burst
  // of a thousand files must not become a thousand waiting threads. A few
  // threads more than permits keep the next files' cheap checks going.
  BlockingPool intakes(core.clock, BlockingPool::Options{.name = "intake", .max_threads = kIntakeThreads});
  SettleLoop loop;
  while (true) {
    std::optional<WatchMessage> first;
    if (const std::optional<Instant> wake = loop.next_wake_at()) {
      const Millis wait = std::max(*wake - core.clock.now(), Millis{0});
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

    const Instant now = core.clock.now();
    if (first) loop.note_watch_message(*first, now);
    while (std::optional<WatchMessage> more = channel.try_recv()) loop.note_watch_message(*more, now);
    SettleLoop::Round round = loop.step(now);
    pending.store(loop.pending());

    for (SettledFile& file : round.settled) {
      if (!intake) break;
      (void)intakes.spawn([intake, file = std::move(file)] { intake(file.path, file.origin); });
    }
    // On the pool, not here: a rebuild joins the watch threads and lists
    // folders, and the loop keeps checking meanwhile.
    if (round.recheck_folders) (void)core.tasks.spawn([c = &core] { recheck_folders(*c); });
  }
  // Pending paths are lost with the loop; the updater must not wait on them.
  pending.store(0);
}

void recheck_folders(Core& core) {
  // Store lock inside, released before the watcher lock is taken.
  const std::vector<EnabledFolder> folders = folders_to_watch(core);
  std::vector<fs::path> existing;
  for (const EnabledFolder& folder : folders) {
    std::error_code ec;
    if (fs::is_directory(folder.path, ec)) existing.push_back(folder.path);
  }

  auto watcher = core.watcher.lock();
  // The core knows the watch only through its interface; the list of
  // present folders belongs to the folder watcher itself.
  auto* folder_watcher = dynamic_cast<FolderWatcher*>(watcher->get());
  if (folder_watcher == nullptr) return;
  const std::vector<fs::path>& present = folder_watcher->present();
  const bool unchanged = present.size() == existing.size() &&
                         std::equal(present.begin(), present.end(), existing.begin(),
                                    [](const fs::path& a, const fs::path& b) { return same_path(a, b); });
  if (!unchanged) folder_watcher->restart_folder_watch(folders);
}

std::vector<fs::path> recent_pdf_files(const fs::path& folder, std::int64_t now_wall_millis) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t now = now_wall_millis * kNanosPerMilli;
  const std::int64_t window_seconds = std::chrono::duration_cast<std::chrono::seconds>(kRecentWindow).count();

  std::vector<fs::path> recent;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_pdf_path(path)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
    // `now` has whole milliseconds: a file written within the current
    // millisecond is no file of the future.
    modified -= modified % kNanosPerMilli;
    // A time in the future says nothing about when the file came.
    if (modified > now) continue;
    if ((now - modified) / kNanosPerSecond >= window_seconds) continue;
    recent.push_back(path);
  }
  return recent;
}

void start_folder_watcher(Core& core, IntakeFn intake, WatchBackend backend) {
  auto channel = std::make_shared<WatchChannel>(core.clock);
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  core.hooks.recheck_folders = [](Core& c) { recheck_folders(c); };

  const bool started = core.tasks.spawn([c = &core, channel, pending, intake = std::move(intake)] {
    run_watch_loop(*c, *channel, *pending, intake);
  });
  if (!started) log_warn(log_target::kWatcher, "settle loop not started: the task pool is shutting down");

  // Let go outside the lock: a watcher that goes joins its threads first.
  std::unique_ptr<FolderWatch> replaced;
  {
    auto watcher = core.watcher.lock();
    replaced = std::exchange(*watcher, std::make_unique<FolderWatcher>(channel, pending, core.clock,
                                                                      std::move(backend)));
  }
}

void stop_folder_watcher(Core& core) {
  std::unique_ptr<FolderWatch> watcher;
  {
    auto slot = core.watcher.lock();
    watcher = std::move(*slot);
  }
  watcher.reset();
}

}  // namespace tessaro
