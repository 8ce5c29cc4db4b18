#include "pipeline/watch/watcher.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/watched_folders.hpp"
#include "platform/paths.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool contains_path(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return same_path(p, path); });
}

bool awaits(WatchTargets& targets, const fs::path& created) {
  auto missing = targets.missing.lock();
  return std::any_of(missing->begin(), missing->end(), [&](const fs::path& m) { return has_path_prefix(m, created); });
}

// The path without trailing separators ("/a/b/" is "/a/b"; "/" stays).
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<FileStamp> file_size_and_mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

bool is_pdf_extension(std::string_view extension) {
  if (extension.size() != 3) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'p' && lower(extension[1]) == 'd' && lower(extension[2]) == 'f';
}

bool is_pdf_path(const fs::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return is_pdf_extension(name.substr(dot + 1));
}

FolderSnapshot snapshot_pdf_files(const fs::path& folder) {
  FolderSnapshot snapshot;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_pdf_path(path)) continue;
    if (auto stamp = file_size_and_mtime(path)) snapshot.emplace(path, *stamp);
  }
  return snapshot;
}

std::vector<fs::path> changed_pdf_files(const FolderSnapshot& before, const FolderSnapshot& after) {
  std::vector<fs::path> changed;
  for (const auto& [path, stamp] : after) {
    const auto old = before.find(path);
    if (old == before.end() || !(old->second == stamp)) changed.push_back(path);
  }
  return changed;
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::vector<PresentFolder> present_folders(const std::vector<EnabledFolder>& folders) {
  std::vector<PresentFolder> present;
  for (const EnabledFolder& folder : folders) {
    if (const auto identity = folder_identity(folder.path)) present.push_back(PresentFolder{folder.path, *identity});
  }
  return present;
}

void run_home_folder_watch(const fs::path& folder, DocumentOrigin origin, WatchChannel& channel, WatchTargets& targets,
                           FolderEntryChanges& changes, FolderSnapshot before) {
  // Any other outcome ends the watch until the next rebuild: a broken
  // watch cannot be mended from in here, and a stop is a stop.
  FolderEntryChanges::Wait outcome;
  while ((outcome = changes.wait()) == FolderEntryChanges::Wait::Changed) {
    FolderSnapshot after = snapshot_pdf_files(folder);
    for (fs::path& path : changed_pdf_files(before, after)) {
      (void)channel.send(WatchMessage{WatchMessage::Pdf{std::move(path), origin}});
    }
    before = std::move(after);
  }
  if (outcome != FolderEntryChanges::Wait::Failed) return;
  if (!changes.failure().empty()) {
    log_warn(log_target::kWatcher, "{}", changes.failure());
    targets.failed.store(true);
    (void)channel.send(WatchMessage{WatchMessage::Rescan{}});
    return;
  }
  // The folder went away. Noted before the Rescan, so the re-check it
  // leads to rebuilds even when a folder of that name is there again.
  targets.dropped.lock()->push_back(folder);
  (void)channel.send(WatchMessage{WatchMessage::Rescan{}});
}

std::vector<WatchRoot> watch_roots(const std::vector<EnabledFolder>& present) {
  std::vector<WatchRoot> roots;
  for (const EnabledFolder& folder : present) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder.path, ec);
    if (!ec && !same_path(canonical, folder.path)) roots.push_back(WatchRoot{canonical, folder.origin});
    roots.push_back(WatchRoot{folder.path, folder.origin});
  }
  return roots;
}

std::vector<fs::path> missing_folder_paths(const std::vector<fs::path>& missing) {
  std::vector<fs::path> paths;
  for (const fs::path& folder : missing) {
    paths.push_back(folder);
    // Walk up to the nearest ancestor that exists, keeping the names passed
    // on the way (nearest first).
    std::vector<fs::path> below;
    fs::path ancestor = without_trailing_separators(folder);
    bool found = false;
    while (ancestor.has_relative_path()) {
      below.push_back(ancestor.filename());
      ancestor = ancestor.parent_path();
      if (ancestor.empty()) break;
      if (names_directory(ancestor)) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    std::error_code ec;
    fs::path rebuilt = fs::canonical(ancestor, ec);
    if (ec) continue;
    for (auto name = below.rbegin(); name != below.rend(); ++name) rebuilt /= *name;
    if (!same_path(rebuilt, folder)) paths.push_back(std::move(rebuilt));
  }
  return paths;
}

void on_fs_event(const FsEvent& event, WatchTargets& targets, WatchChannel& channel, const Clock& clock) {
  switch (event.kind) {
    case FsEventKind::Error: {
      if (!event.detail.empty()) {
        // The stream ended: nothing is watched any more until a rebuild,
        // which the re-check after this Rescan does.
        log_warn(log_target::kWatcher, "{}", event.detail);
        targets.failed.store(true);
        (void)channel.send(WatchMessage{WatchMessage::Rescan{}});
        return;
      }
      // The kernel's queue overflowed: what was saved meanwhile is known to
      // nobody, so look for it as in a folder that appeared. A few folder
      // listings on this thread; the queue has overflowed already.
      const std::vector<WatchRoot> listed = *targets.listed.lock();
      const std::int64_t now = clock.wall_millis();
      for (const WatchRoot& folder : listed) {
        for (fs::path& path : recent_pdf_files(folder.path, now)) {
          (void)channel.send(WatchMessage{WatchMessage::Pdf{std::move(path), folder.origin}});
        }
      }
      // A missing folder may have been made unheard too.
      (void)channel.send(WatchMessage{WatchMessage::Rescan{}});
      return;
    }
    case FsEventKind::FolderGone:
      // Noted before the Rescan: the re-check must rebuild even when a
      // folder of that name is back by then, maybe with the same inode
      // number.
      targets.dropped.lock()->push_back(event.path);
      (void)channel.send(WatchMessage{WatchMessage::Rescan{}});
      return;
    case FsEventKind::Access:
    case FsEventKind::Removed: return;
    default: break;
  }
  const fs::path& path = event.path;
  if (is_pdf_path(path)) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return;
    std::optional<DocumentOrigin> origin;
    {
      auto roots = targets.roots.lock();
      const auto root =
          std::find_if(roots->begin(), roots->end(), [&](const WatchRoot& r) { return same_path(r.path, parent); });
      if (root != roots->end()) origin = root->origin;
    }
    // A PDF in a subfolder has a parent that is no root: never reported.
    if (origin) (void)channel.send(WatchMessage{WatchMessage::Pdf{path, *origin}});
    return;
  }
  if (event.kind != FsEventKind::Created) return;
  bool awaited = awaits(targets, path);
  if (!awaited) {
    // The stream names entries under the folder as it was listed, a
    // missing folder may be listed by its real path (or the other way
    // round, which missing_folder_paths covers). The parent, not the entry:
    // a link just made must not be followed away from its name.
    const fs::path entry = without_trailing_separators(path);
    std::error_code ec;
    const fs::path parent = fs::canonical(entry.parent_path(), ec);
    if (!ec) awaited = awaits(targets, parent / entry.filename());
  }
  if (awaited) (void)channel.send(WatchMessage{WatchMessage::Rescan{}});
}

// The home folder's thread and its source of entry changes. Going away
// interrupts the source and joins the thread; the source's descriptors
// close after that, with the object.
class HomeFolderWatch {
 public:
  static Result<std::unique_ptr<HomeFolderWatch>> start(fs::path folder, DocumentOrigin origin,
                                                        std::shared_ptr<WatchChannel> channel,
                                                        std::shared_ptr<WatchTargets> targets,
                                                        std::unique_ptr<FolderEntryChanges> changes) {
    std::unique_ptr<HomeFolderWatch> watch(new HomeFolderWatch(std::move(changes)));
    // Taken here, with the kernel already watching, rather than on the new
    // thread: a file made right after the rebuild returns, before the
    // thread got going, would otherwise be in the first snapshot and never
    // be reported.
    FolderSnapshot before = snapshot_pdf_files(folder);
    try {
      watch->thread_ =
          std::thread([folder = std::move(folder), origin, channel = std::move(channel), targets = std::move(targets),
                       changes = watch->changes_.get(), before = std::move(before)]() mutable {
            run_home_folder_watch(folder, origin, *channel, *targets, *changes, std::move(before));
          });
      // Named from here, so it carries its name once the rebuild returns.
      const std::string name(kHomeFolderWatchThreadName.substr(0, 15));
      pthread_setname_np(watch->thread_.native_handle(), name.c_str());
    } catch (const std::system_error& e) {
      return Error{ErrorKind::Io,
                   {},
                   std::string("no thread for the home folder (") + e.what() +
                       "); raise the limit on processes and threads (ulimit -u, systemd TasksMax)"};
    }
    return watch;
  }

  HomeFolderWatch(const HomeFolderWatch&) = delete;
  HomeFolderWatch& operator=(const HomeFolderWatch&) = delete;
  ~HomeFolderWatch() {
    changes_->interrupt();
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit HomeFolderWatch(std::unique_ptr<FolderEntryChanges> changes) : changes_(std::move(changes)) {}

  std::unique_ptr<FolderEntryChanges> changes_;
  std::thread thread_;
};

FolderWatcher::FolderWatcher(std::shared_ptr<WatchChannel> channel,
                             std::shared_ptr<const std::atomic<std::uint64_t>> pending, Clock& clock,
                             WatchBackend backend)
    : channel_(std::move(channel)),
      pending_(std::move(pending)),
      clock_(clock),
      backend_(std::move(backend)),
      targets_(std::make_shared<WatchTargets>()) {}

FolderWatcher::~FolderWatcher() {
  stop_watch();
  // Every sender is gone now (the threads are joined), so the settle loop
  // may end once it has taken what is left.
  channel_->close();
}

std::uint64_t FolderWatcher::pending() const { return pending_->load(); }

void FolderWatcher::retry_failed_intakes() const { (void)channel_->send(WatchMessage{WatchMessage::RetryNow{}}); }

void FolderWatcher::stop_watch() {
  // Joins the delivery and home threads. They take none of the core's
  // locks, so this is safe under FolderWatching's lock.
  if (stream_) {
    stream_->stop();
    stream_.reset();
  }
  home_watches_.clear();
}

Result<void> FolderWatcher::watch_home(const EnabledFolder& folder) {
  if (!backend_.open_entry_changes) return Error{ErrorKind::Invalid, {}, "no source of entry changes"};
  auto changes = backend_.open_entry_changes(folder.path);
  if (!changes) return changes.take_error();
  auto watch = HomeFolderWatch::start(folder.path, folder.origin, channel_, targets_, std::move(changes).value());
  if (!watch) return watch.take_error();
  home_watches_.push_back(std::move(watch).value());
  return {};
}

Result<void> FolderWatcher::watch_in_stream(const EnabledFolder& folder, std::unique_ptr<FsEventStream>& stream) {
  if (!stream) {
    // Opened with the first folder that needs it: a list of the home folder
    // alone runs no stream.
    if (!backend_.open_stream) return Error{ErrorKind::Invalid, {}, "no event stream"};
    auto opened = backend_.open_stream([targets = targets_, channel = channel_, clock = &clock_](const FsEvent& event) {
      on_fs_event(event, *targets, *channel, *clock);
    });
    if (!opened) return opened.take_error();
    stream = std::move(opened).value();
  }
  return stream->add_folder(folder.path);
}

bool FolderWatcher::still_watches(const std::vector<PresentFolder>& now) const {
  if (targets_->failed.load() || !targets_->dropped.lock()->empty()) return false;
  if (now.size() != present_.size()) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (!same_path(now[i].path, present_[i]) || !(now[i].identity == identities_[i])) return false;
  }
  return true;
}

void FolderWatcher::restart_folder_watch(const std::vector<EnabledFolder>& folders) {
  stop_watch();

  // Each folder's identity is taken before its watch is added: a folder
  // replaced in between shows as changed at the next re-check.
  std::vector<EnabledFolder> present;
  std::vector<FolderIdentity> identities;
  std::vector<fs::path> missing;
  for (const EnabledFolder& folder : folders) {
    if (const auto identity = folder_identity(folder.path)) {
      present.push_back(folder);
      identities.push_back(*identity);
    } else {
      missing.push_back(folder.path);
    }
  }

  const auto home = home_dir();
  const auto is_home = [&](const EnabledFolder& folder) { return home && same_path(folder.path, *home); };
  std::vector<WatchRoot> listed;
  for (const EnabledFolder& folder : present) {
    if (!is_home(folder)) listed.push_back(WatchRoot{folder.path, folder.origin});
  }

  // The stream and the home thread are stopped, so nobody reads or writes
  // these lists now; their locks are for the next ones.
  std::vector<fs::path> was_missing = std::exchange(*targets_->missing.lock(), {});
  std::vector<fs::path> dropped = std::exchange(*targets_->dropped.lock(), {});
  const bool failed = targets_->failed.exchange(false);
  // At start (the first rebuild that watches anything: a start while
  // paused or unpaired waits for the resume or the pairing), PDFs saved
  // while the program was not running, or before its watch was up, are
  // taken in like those of an appeared folder.
  const bool at_start = !rebuilt_ && !folders.empty();
  if (!folders.empty()) rebuilt_ = true;
  if (failed) log_warn(log_target::kWatcher, "the file events failed, every folder is watched again");
  *targets_->roots.lock() = watch_roots(present);
  *targets_->missing.lock() = missing_folder_paths(missing);
  *targets_->listed.lock() = std::move(listed);
  const std::vector<fs::path> was_present = std::exchange(present_, {});
  const std::vector<FolderIdentity> were = std::exchange(identities_, identities);
  for (const EnabledFolder& folder : present) present_.push_back(folder.path);

  if (folders.empty()) {
    log_info(log_target::kWatcher, "watching nothing");
    return;
  }

  std::unique_ptr<FsEventStream> stream;
  std::size_t watched = 0;
  for (const EnabledFolder& folder : present) {
    const Result<void> started = is_home(folder) ? watch_home(folder) : watch_in_stream(folder, stream);
    if (started) {
      ++watched;
      // The INFO line below only counts; which folders it counts is for
      // someone looking where to drop a file.
      log_debug(log_target::kWatcher, "watching {}", folder.path.string());
    } else {
      log_warn(log_target::kWatcher, "cannot watch {}: {}", folder.label, started.error().detail);
    }
  }
  log_info(log_target::kWatcher, "watching {} folders, {} not there yet", watched, missing.size());
  for (const fs::path& path : missing) log_debug(log_target::kWatcher, "not there yet: {}", path.string());
  stream_ = std::move(stream);

  for (std::size_t i = 0; i < present.size(); ++i) {
    const EnabledFolder& folder = present[i];
    if (contains_path(was_missing, folder.path)) {
      log_info(log_target::kWatcher, "{} appeared", folder.label);
    } else {
      // Another folder under the old path (made anew, mounted anew): what
      // was saved into it before this rebuild was seen by no watch.
      const auto before = std::find_if(was_present.begin(), was_present.end(),
                                       [&](const fs::path& p) { return same_path(p, folder.path); });
      const bool other = before != was_present.end() &&
                         (!(were[static_cast<std::size_t>(before - was_present.begin())] == identities[i]) ||
                          contains_path(dropped, folder.path));
      if (!other && !failed && !at_start) continue;
      if (at_start) {
        log_debug(log_target::kWatcher, "{}: recent PDFs taken in at start", folder.label);
      } else if (other) {
        log_info(log_target::kWatcher, "{} was replaced", folder.label);
      } else {
        log_info(log_target::kWatcher, "{} is watched again", folder.label);
      }
    }
    for (fs::path& path : recent_pdf_files(folder.path, clock_.wall_millis())) {
      (void)channel_->send(WatchMessage{WatchMessage::Pdf{std::move(path), folder.origin}});
    }
  }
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

}  // namespace tessaro
