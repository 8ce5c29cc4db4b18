// Where the folder watcher's file events come from: the seam between its
// decisions (watcher.hpp) and the kernel. The Linux implementation reads
// inotify (inotify_source.hpp); tests plug in fakes that deliver scripted
// events on the test's own thread.
//
// Two kinds of source, as the watcher uses them:
//   FsEventStream       one stream for many folders, events per file, delivered
//                       on the stream's own thread;
//   FolderEntryChanges  one folder's entry changes (added, removed, renamed),
//                       waited for by the thread that watches the home folder.
//
// Both keep the checks every implementation must share in their public,
// non-virtual methods; an implementation supplies only the *_impl hooks.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runtime/result.hpp"

namespace tessaro {

// What happened to an entry. Only the kinds are relied on, not how a
// source maps its platform's flags onto them.
enum class FsEventKind {
  Created,
  Modified,  // the content was written
  Metadata,  // size, times, permissions or owner changed
  Renamed,   // moved or renamed into the folder
  Removed,   // deleted, or moved out of the folder
  Access,    // read or opened without a change
  Unspecified,
  Error,  // the stream lost events (its queue overflowed) or ended; `path` is empty
  // The watch of a folder ended because the folder itself went away
  // (deleted, moved, its file system unmounted); `path` is the folder as it
  // was added. Nothing more comes for it, even once a folder of that name
  // is there again.
  FolderGone,
};

struct FsEvent {
  FsEventKind kind = FsEventKind::Unspecified;
  // The watched folder's path as it was added, joined with the entry's name
  // (FolderGone: the folder's path alone).
  std::filesystem::path path;
  // Error only: why the stream ended, for the owner's log (the system call
  // and its text, and which limit to raise); empty for an overflow.
  std::string detail;

  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

// Called on the stream's delivery thread, one event at a time in the order
// the kernel reported them. It must not block, must not take a lock that
// anyone holds across a wait (the core's locks included), and must not stop
// the stream it is called by.
using FsEventHandler = std::function<void(const FsEvent& event)>;

// One event stream over any number of folders, each watched non-recursively:
// only the entries directly inside it are reported. Delivery runs from the
// moment the stream is opened until stop().
class FsEventStream {
 public:
  FsEventStream() = default;
  FsEventStream(const FsEventStream&) = delete;
  FsEventStream& operator=(const FsEventStream&) = delete;
  // An implementation's destructor calls stop().
  virtual ~FsEventStream() = default;

  // The owner's thread. Reports changes inside `folder` from now on. Fails
  // when the folder is gone or no longer a folder, when a system limit is
  // reached (the error says which and what to raise), and after stop().
  [[nodiscard]] Result<void> add_folder(const std::filesystem::path& folder);

  // The owner's thread, never the delivery thread. Ends delivery and joins
  // the delivery thread: once it returns, no handler call runs or will run.
  // Idempotent.
  void stop();

 protected:
  [[nodiscard]] virtual Result<void> add_folder_impl(const std::filesystem::path& folder) = 0;
  virtual void stop_impl() = 0;

 private:
  bool stopped_ = false;  // the owner's thread only
};

// The entry changes of one folder: an entry added, removed or renamed. A
// change inside an entry (a file's content) is not one.
class FolderEntryChanges {
 public:
  enum class Wait {
    Changed,  // at least one entry changed; changes that came meanwhile are folded in
    Stopped,  // interrupt() was called
    Failed,   // the watch broke (the folder went away, the descriptor failed); see failure()
  };

  FolderEntryChanges() = default;
  FolderEntryChanges(const FolderEntryChanges&) = delete;
  FolderEntryChanges& operator=(const FolderEntryChanges&) = delete;
  virtual ~FolderEntryChanges() = default;

  // The watching thread only. Blocks without a time limit until an entry
  // changes, the watch breaks or interrupt() is called. Once interrupted
  // every wait answers Stopped at once, even one that begins afterwards.
  [[nodiscard]] Wait wait();

  // Any thread; never blocks. Ends the current and every later wait.
  void interrupt();

  // The watching thread, after a wait answered Failed: why, for the
  // owner's log (empty when the folder itself went away).
  [[nodiscard]] const std::string& failure() const { return failure_; }

 protected:
  // Must return Stopped soon after interrupt_impl(), also when that came
  // before the wait began.
  [[nodiscard]] virtual Wait wait_impl() = 0;
  // Any thread; must not block.
  virtual void interrupt_impl() = 0;
  // In wait_impl, before it answers Failed.
  void set_failure(std::string failure) { failure_ = std::move(failure); }

 private:
  std::atomic<bool> interrupted_{false};
  std::string failure_;  // the watching thread only
};

// How the folder watcher opens its sources. Called on the thread that
// rebuilds the watch (with its owner's lock held): each must answer
// promptly and never take a lock of the core.
struct WatchBackend {
  // An empty stream whose events go to `handler`.
  std::function<Result<std::unique_ptr<FsEventStream>>(FsEventHandler handler)> open_stream;
  // The entry changes of `folder`, watched from now on.
  std::function<Result<std::unique_ptr<FolderEntryChanges>>(const std::filesystem::path& folder)> open_entry_changes;
};

}  // namespace tessaro
