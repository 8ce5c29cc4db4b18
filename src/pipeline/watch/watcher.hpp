// The folder watcher: turns changes in the watched folders into messages
// for the settle loop (settle.hpp): a PDF path that changed, with the
// origin of its folder, or the notice that a folder that was missing may
// have appeared.
//
// Only the entries directly inside each folder are watched, never
// subfolders. Every present folder but the home folder shares one event
// stream (one inotify descriptor, read by one delivery thread); the home
// folder has the thread "home folder watch" with an inotify descriptor of
// its own, which compares snapshots of the folder whenever one of its
// entries is added, removed or renamed. Files that already lie in a folder
// when its watch begins are not reported, except at the first rebuild (the
// program's start: what came while it was not running), in a folder that
// was missing at the previous rebuild and is there now, or in another
// folder under the same path: its recently changed PDFs are sent once. A folder
// that goes away, and an overflow of the stream's queue, announce a
// re-check (Rescan); the overflow also sends the stream's recent PDFs.
//
//   auto channel = std::make_shared<Channel<WatchMessage>>(clock);
//   FolderWatcher watcher(channel, pending, clock);
//   watcher.restart_folder_watch(folders);  // with FolderWatching's lock held
//
// Threads: the delivery thread and the home thread only send into the
// channel (which never blocks) and take the short locks of WatchTargets
// below; neither ever takes a lock of the core. That is why the rebuild
// may join them while its caller holds FolderWatching's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "platform/fs_event_source.hpp"
#include "platform/linux/inotify_source.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

// The home thread's name. The kernel keeps 15 bytes of a thread name, so
// tools that read it show "home folder wat".
inline constexpr std::string_view kHomeFolderWatchThreadName = "home folder watch";

// What the watcher tells the settle loop.
struct WatchMessage {
  // A PDF path that changed (as the event reported it) and the origin of
  // the watched folder it lies in.
  struct Pdf {
    std::filesystem::path path;
    DocumentOrigin origin = DocumentOrigin::WatchedFolder;
    friend bool operator==(const Pdf&, const Pdf&) = default;
  };
  // A folder that was missing may have appeared.
  struct Rescan {
    friend bool operator==(const Rescan&, const Rescan&) = default;
  };
  // The settle loop's own messages, never the watcher's. An intake of the
  // path failed in a way that may pass, for the `tries`-th time in a row.
  struct NotTakenIn {
    std::filesystem::path path;
    DocumentOrigin origin = DocumentOrigin::WatchedFolder;
    std::uint32_t tries = 1;
    friend bool operator==(const NotTakenIn&, const NotTakenIn&) = default;
  };
  // The folders were re-checked: every path waiting for another try is
  // tried now.
  struct RetryNow {
    friend bool operator==(const RetryNow&, const RetryNow&) = default;
  };

  std::variant<Pdf, Rescan, NotTakenIn, RetryNow> value;

  friend bool operator==(const WatchMessage&, const WatchMessage&) = default;
};

using WatchChannel = Channel<WatchMessage>;

// A modification time to the nanosecond.
struct FileTime {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int64_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Size and modification time of a regular file. Equal when the sizes are
// and both times are none or both are given and equal.
struct FileStamp {
  std::uint64_t size = 0;
  std::optional<FileTime> mtime;  // none when the system cannot give one
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path`, following symbolic links; none when it cannot be
// examined or is no regular file.
[[nodiscard]] std::optional<FileStamp> file_size_and_mtime(const std::filesystem::path& path);

// "pdf" in any mix of ASCII case.
[[nodiscard]] bool is_pdf_extension(std::string_view extension);
// The extension of the path's last component is "pdf" in any ASCII case.
// The extension is the text after the component's last "."; there is none
// when that "." begins the component (".pdf") or the component is "..".
// Trailing separators are ignored.
[[nodiscard]] bool is_pdf_path(const std::filesystem::path& path);

// An appeared folder's PDFs modified less than this long ago are taken in.
inline constexpr Millis kRecentWindow{900'000};

// The PDF entries directly in `folder`, in listing order, whose own
// modification time (links not followed) lies less than kRecentWindow
// before `now_wall_millis` and not after it. Their kind is not examined:
// the settle check drops what is no regular file.
[[nodiscard]] std::vector<std::filesystem::path> recent_pdf_files(const std::filesystem::path& folder,
                                                                  std::int64_t now_wall_millis);

// Every regular PDF file directly in a folder (links followed), by path.
using FolderSnapshot = std::map<std::filesystem::path, FileStamp>;

// The snapshot of `folder`; empty when it cannot be listed. Entries that
// cannot be examined, and folders or broken links named like PDFs, are
// left out.
[[nodiscard]] FolderSnapshot snapshot_pdf_files(const std::filesystem::path& folder);
// The entries of `after` that are new or whose stamp differs from `before`,
// in path order. Removed entries are not reported.
[[nodiscard]] std::vector<std::filesystem::path> changed_pdf_files(const FolderSnapshot& before,
                                                                   const FolderSnapshot& after);

// Which folder a path names: a folder deleted and made again, or a share
// mounted anew, keeps its path but not (always) these.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the folder `path` names now, links followed; none when
// it names no folder.
[[nodiscard]] std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// A folder of the list that exists, and which folder it is.
struct PresentFolder {
  std::filesystem::path path;  // as listed
  FolderIdentity identity;
};

// The folders of `folders` that name an existing folder now, in list order.
[[nodiscard]] std::vector<PresentFolder> present_folders(const std::vector<EnabledFolder>& folders);

struct WatchTargets;

// The body of the home thread: at each entry change of `folder` sends a
// Pdf message (with `origin`) for every PDF that is new or changed since
// the previous snapshot, starting from `before` (taken once `changes` was
// watching, so nothing made after the watch began is missed). Returns when
// `changes` is interrupted or fails; when the folder itself went away (a
// failure without a reason) it notes the folder in `targets.dropped` and
// then sends Rescan. Takes only that list's lock, and not while sending.
void run_home_folder_watch(const std::filesystem::path& folder, DocumentOrigin origin, WatchChannel& channel,
                           WatchTargets& targets, FolderEntryChanges& changes, FolderSnapshot before);

// A folder path under which events are matched to an origin.
struct WatchRoot {
  std::filesystem::path path;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
  friend bool operator==(const WatchRoot&, const WatchRoot&) = default;
};

// For each present folder in order: its canonical path (links resolved)
// when that differs from the path, then the path as listed. inotify names
// entries under the path a folder was added with, the listed one; the
// resolved form serves a source that reports resolved paths, as the
// intake's own folder test compares both.
[[nodiscard]] std::vector<WatchRoot> watch_roots(const std::vector<EnabledFolder>& present);

// For each missing folder in order: the path itself, then, when it differs,
// the same path rebuilt on the canonical form of its nearest existing
// ancestor (so an event that carries the resolved form still finds it).
[[nodiscard]] std::vector<std::filesystem::path> missing_folder_paths(
    const std::vector<std::filesystem::path>& missing);

// What the event handler matches against, shared by the watcher and its
// delivery thread. Each list has its own lock; nobody holds both at once or
// holds either while sending.
struct WatchTargets {
  Guarded<std::vector<WatchRoot>> roots;
  Guarded<std::vector<std::filesystem::path>> missing;
  // The stream's folders as listed, with their origins: what an overflow
  // searches.
  Guarded<std::vector<WatchRoot>> listed;
  // Folders whose watch ended because the folder went away, since the last
  // rebuild (as the stream or the home thread named them). Written by the
  // delivery and home threads, read by the re-check and the rebuild.
  Guarded<std::vector<std::filesystem::path>> dropped;
  // The stream or the home thread ended after a failed read or poll since
  // the last rebuild: every folder is watched anew and searched for what
  // came meanwhile.
  std::atomic<bool> failed{false};
};

// The stream's event handler; runs on the delivery thread. Access and
// removal are dropped, so is a stream that ended (it is logged). A PDF
// path whose parent is a root is sent as Pdf with the first matching
// root's origin; a created non-PDF path that is a missing folder or one of
// its ancestors, as reported or on its parent's canonical path, sends
// Rescan. A folder that went away is noted in `dropped` and sends Rescan.
// An overflow (an Error without detail) lost events: the recent PDFs of
// each listed folder (recent_pdf_files at `clock`'s wall time) are sent,
// then Rescan. Never waits: a closed channel drops the message.
void on_fs_event(const FsEvent& event, WatchTargets& targets, WatchChannel& channel, const Clock& clock);

class HomeFolderWatch;

// The watch set, one per program, held by FolderWatching. Every method is
// called by one thread at a time (FolderWatching's lock).
class FolderWatcher final {
 public:
  // `channel` gets every message; `pending` is the settle loop's count of
  // paths still settling; `clock` is the wall clock against which an
  // appeared folder's files count as recent. Starts with nothing watched.
  FolderWatcher(std::shared_ptr<WatchChannel> channel, std::shared_ptr<const std::atomic<std::uint64_t>> pending,
                Clock& clock, WatchBackend backend = inotify_backend());
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  // Stops the watch, joins its threads, then closes the channel: the
  // settle loop drains it and ends.
  ~FolderWatcher();

  // Rebuilds the watch from scratch for `folders`: stops and joins the old
  // one, watches the present folders, remembers the missing ones, and
  // sends the recent PDFs of every present folder at the first rebuild
  // with folders (the seen set keeps what was handled from going twice), of folders
  // that were missing at the previous
  // rebuild and are there now, or that are another folder than at the
  // previous rebuild (another identity, or their watch was dropped). Takes
  // no lock of the core.
  void restart_folder_watch(const std::vector<EnabledFolder>& folders);

  [[nodiscard]] std::uint64_t pending() const;

  // Tells the settle loop that the folders were re-checked (RetryNow).
  void retry_failed_intakes() const;

  // The folders that existed at the last rebuild, as listed, in list order.
  [[nodiscard]] const std::vector<std::filesystem::path>& present() const { return present_; }

  // Whether the last rebuild still covers `now` (present_folders of the
  // list, measured now): the same folders at the same places, each the
  // same folder by identity, and no watch dropped since. The identity alone
  // cannot tell: a file system may give the inode number of a deleted
  // folder to the next one made.
  [[nodiscard]] bool still_watches(const std::vector<PresentFolder>& now) const;

 private:
  void stop_watch();
  [[nodiscard]] Result<void> watch_home(const EnabledFolder& folder);
  [[nodiscard]] Result<void> watch_in_stream(const EnabledFolder& folder, std::unique_ptr<FsEventStream>& stream);

  std::shared_ptr<WatchChannel> channel_;
  std::shared_ptr<const std::atomic<std::uint64_t>> pending_;
  Clock& clock_;
  WatchBackend backend_;
  std::shared_ptr<WatchTargets> targets_;
  std::vector<std::filesystem::path> present_;
  std::vector<FolderIdentity> identities_;  // of present_, as found at the last rebuild
  std::unique_ptr<FsEventStream> stream_;
  std::vector<std::unique_ptr<HomeFolderWatch>> home_watches_;  // at most one
  bool rebuilt_ = false;                                        // a rebuild with folders to watch has run
};

}  // namespace tessaro
