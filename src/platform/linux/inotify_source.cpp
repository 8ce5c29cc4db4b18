#include "platform/linux/inotify_source.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

// What the stream reports: everything that can make a PDF appear or change
// in the folder. Removals are not asked for, since the watcher ignores them
// and each one would take a place in the kernel's bounded queue.
// IN_EXCL_UNLINK: no more events for an entry once it is deleted.
// IN_MOVE_SELF: a watch follows the folder's inode, not its path, so a
// folder moved away would go on reporting its entries under the old path
// while whatever takes that path goes unwatched. (A deletion or an unmount
// ends the watch with IN_IGNORED unasked.)
constexpr std::uint32_t kStreamMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The entry changes of a folder: added, removed, renamed. Writes into an
// entry are left out on purpose; the home folder is compared only when its
// list of entries changes. IN_MOVE_SELF as for the stream.
constexpr std::uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

// Room for many events per read; one event takes at most the header and
// NAME_MAX + 1 bytes.
constexpr std::size_t kReadBuffer = 16 * 1024;

struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::string name;  // empty for an event on the watched folder itself
};

enum class ReadOutcome { Drained, Failed };

// Reads every event waiting on the non-blocking descriptor `fd`.
ReadOutcome read_events(int fd, std::vector<RawEvent>& out, std::string& failure) {
  alignas(inotify_event) std::array<char, kReadBuffer> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::Drained;
      failure = inotify_failure_text("read", errno);
      return ReadOutcome::Failed;
    }
    if (got == 0) return ReadOutcome::Drained;
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(got);
    while (at + sizeof(inotify_event) <= size) {
      inotify_event header{};
      std::memcpy(&header, buffer.data() + at, sizeof header);
      const char* name = buffer.data() + at + sizeof header;
      const std::size_t room = std::min<std::size_t>(header.len, size - at - sizeof header);
      // The kernel pads the name with NULs up to `len`.
      out.push_back(RawEvent{header.wd, header.mask, std::string(name, ::strnlen(name, room))});
      at += sizeof header + header.len;
    }
  }
}

// poll() on the inotify descriptor and the wake-up eventfd. Answers which
// one is ready; EINTR is waited out.
enum class Ready { Events, Woken, Failed };

Ready wait_ready(int inotify_fd, int wake_fd, std::string& failure) {
  std::array<pollfd, 2> fds{pollfd{inotify_fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = inotify_failure_text("poll", errno);
      return Ready::Failed;
    }
    // The stop comes first: a folder that never rests must not keep its
    // reader from ending.
    if (fds[1].revents != 0) return Ready::Woken;
    // A descriptor closed or broken under the reader: said as a failure
    // with its reason, so the watch is built again rather than ending
    // without a word.
    if ((fds[0].revents & POLLNVAL) != 0) {
      failure = inotify_failure_text("poll", EBADF);
      return Ready::Failed;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
      failure = "poll: the file-event descriptor reports an error";
      return Ready::Failed;
    }
    if ((fds[0].revents & POLLIN) != 0) return Ready::Events;
  }
}

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and then a wake-up is pending.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

Result<UniqueFd> new_inotify() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return Error{ErrorKind::Io, {}, inotify_failure_text("inotify_init1", errno)};
  return fd;
}

Result<UniqueFd> new_eventfd() {
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) return Error{ErrorKind::Io, {}, inotify_failure_text("eventfd", errno)};
  return fd;
}

class InotifyStream final : public FsEventStream {
 public:
  static Result<std::unique_ptr<FsEventStream>> open(FsEventHandler handler) {
    auto inotify = new_inotify();
    if (!inotify) return inotify.take_error();
    auto wake = new_eventfd();
    if (!wake) return wake.take_error();
    std::unique_ptr<InotifyStream> stream(
        new InotifyStream(std::move(inotify).value(), std::move(wake).value(), std::move(handler)));
    try {
      stream->thread_ = std::thread([s = stream.get()] { s->deliver(); });
      // Named from here, so it carries its name before open() returns.
      const std::string name(kFileEventsThreadName.substr(0, 15));
      pthread_setname_np(stream->thread_.native_handle(), name.c_str());
    } catch (const std::system_error& e) {
      return Error{ErrorKind::Io,
                   {},
                   std::string("no thread for file events (") + e.what() +
                       "); raise the limit on processes and threads (ulimit -u, systemd TasksMax)"};
    }
    return std::unique_ptr<FsEventStream>(std::move(stream));
  }

  InotifyStream(const InotifyStream&) = delete;
  InotifyStream& operator=(const InotifyStream&) = delete;
  ~InotifyStream() override { stop(); }

 protected:
  Result<void> add_folder_impl(const std::filesystem::path& folder) override {
    // Held across the call: an event for the new watch may be read before
    // its entry is in the map, and would be dropped as unknown otherwise.
    std::lock_guard lock(m_);
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kStreamMask);
    if (wd < 0) return Error{ErrorKind::Io, {}, inotify_failure_text("inotify_add_watch", errno)};
    // The same folder under a second name (a link) gets the same watch;
    // its events keep the first name, so each change is reported once.
    folders_.try_emplace(wd, folder);
    return {};
  }

  void stop_impl() override {
    signal_eventfd(wake_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  InotifyStream(UniqueFd inotify, UniqueFd wake, FsEventHandler handler)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

  // The delivery thread.
  void deliver() {
    std::vector<RawEvent> raw;
    std::vector<FsEvent> events;
    std::string failure;
    while (wait_ready(inotify_.get(), wake_.get(), failure) == Ready::Events) {
      raw.clear();
      events.clear();
      const ReadOutcome outcome = read_events(inotify_.get(), raw, failure);
      resolve(raw, events);
      // Without m_: the handler takes the watcher's locks and sends.
      for (const FsEvent& e : events) handler_(e);
      if (outcome == ReadOutcome::Failed) break;
    }
    // The stream ends here; its owner hears why (the platform layer does
    // not log).
    if (!failure.empty()) handler_(FsEvent{FsEventKind::Error, {}, std::move(failure)});
  }

  void resolve(const std::vector<RawEvent>& raw, std::vector<FsEvent>& events) {
    std::lock_guard lock(m_);
    for (const RawEvent& r : raw) {
      if ((r.mask & IN_Q_OVERFLOW) != 0) {
        events.push_back(FsEvent{FsEventKind::Error, {}, {}});
        continue;
      }
      if ((r.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
        // The folder went away: deleted or unmounted (the kernel dropped
        // the watch), or moved (the watch is dropped here, since its events
        // would name the old path). The owner must look again, as a folder
        // of the same name may be there by now. Forgotten at once: the
        // kernel may hand the number to a later watch, and the IN_IGNORED
        // that follows a move is no second report.
        const auto folder = folders_.find(r.wd);
        if (folder == folders_.end()) continue;
        if ((r.mask & IN_IGNORED) == 0) (void)::inotify_rm_watch(inotify_.get(), r.wd);
        events.push_back(FsEvent{FsEventKind::FolderGone, folder->second, {}});
        folders_.erase(folder);
        continue;
      }
      if (r.name.empty()) continue;  // the folder itself, not one of its entries
      const auto folder = folders_.find(r.wd);
      if (folder == folders_.end()) continue;
      events.push_back(FsEvent{inotify_event_kind(r.mask), folder->second / r.name, {}});
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  FsEventHandler handler_;
  // m_ protects folders_, written by add_folder on the owner's thread and
  // read by the delivery thread.
  std::mutex m_;
  std::unordered_map<int, std::filesystem::path> folders_;
  std::thread thread_;
};

class InotifyEntryChanges final : public FolderEntryChanges {
 public:
  static Result<std::unique_ptr<FolderEntryChanges>> open(const std::filesystem::path& folder) {
    auto inotify = new_inotify();
    if (!inotify) return inotify.take_error();
    if (::inotify_add_watch(inotify->get(), folder.c_str(), kEntryMask) < 0) {
      return Error{ErrorKind::Io, {}, inotify_failure_text("inotify_add_watch", errno)};
    }
    auto wake = new_eventfd();
    if (!wake) return wake.take_error();
    return std::unique_ptr<FolderEntryChanges>(
        new InotifyEntryChanges(std::move(inotify).value(), std::move(wake).value()));
  }

 protected:
  Wait wait_impl() override {
    std::vector<RawEvent> raw;
    std::string failure;
    while (true) {
      switch (wait_ready(inotify_.get(), wake_.get(), failure)) {
        case Ready::Woken: return Wait::Stopped;
        case Ready::Failed: set_failure(std::move(failure)); return Wait::Failed;
        case Ready::Events: break;
      }
      raw.clear();
      if (read_events(inotify_.get(), raw, failure) == ReadOutcome::Failed) {
        set_failure(std::move(failure));
        return Wait::Failed;
      }
      bool changed = false;
      for (const RawEvent& r : raw) {
        // The folder itself went away: deleted or unmounted, or moved, after
        // which its entries are no longer those of the folder's path.
        // Failed without a reason says so.
        if ((r.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) return Wait::Failed;
        // An overflow lost changes; the caller's comparison finds them.
        if ((r.mask & (kEntryMask | IN_Q_OVERFLOW)) != 0) changed = true;
      }
      if (changed) return Wait::Changed;
    }
  }

  void interrupt_impl() override { signal_eventfd(wake_.get()); }

 private:
  InotifyEntryChanges(UniqueFd inotify, UniqueFd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  UniqueFd inotify_;
  UniqueFd wake_;
};

}  // namespace

Result<std::unique_ptr<FsEventStream>> open_inotify_stream(FsEventHandler handler) {
  return InotifyStream::open(std::move(handler));
}

Result<std::unique_ptr<FolderEntryChanges>> open_inotify_entry_changes(const std::filesystem::path& folder) {
  return InotifyEntryChanges::open(folder);
}

WatchBackend inotify_backend() { return WatchBackend{open_inotify_stream, open_inotify_entry_changes}; }

FsEventKind inotify_event_kind(std::uint32_t mask) {
  if ((mask & IN_Q_OVERFLOW) != 0) return FsEventKind::Error;
  if ((mask & IN_CREATE) != 0) return FsEventKind::Created;
  if ((mask & IN_MOVED_TO) != 0) return FsEventKind::Renamed;
  if ((mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return FsEventKind::Removed;
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) return FsEventKind::Modified;
  if ((mask & IN_ATTRIB) != 0) return FsEventKind::Metadata;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) != 0) return FsEventKind::Access;
  return FsEventKind::Unspecified;
}

std::string inotify_failure_text(std::string_view call, int error_number) {
  std::string text = std::string(call) + ": " + std::system_category().message(error_number);
  const bool init = call == "inotify_init1";
  switch (error_number) {
    case ENOSPC:
      if (call == "inotify_add_watch") {
        text +=
            "; the limit of inotify watches is reached: raise fs.inotify.max_user_watches "
            "(sysctl -w fs.inotify.max_user_watches=524288)";
      }
      break;
    case EMFILE:
      // inotify_init1 answers EMFILE for the per-user instance limit and
      // for the per-process descriptor limit alike.
      text += init ? "; the limit of inotify instances or of open files is reached: raise "
                     "fs.inotify.max_user_instances (sysctl -w fs.inotify.max_user_instances=512) "
                     "or the open-file limit (ulimit -n, systemd LimitNOFILE)"
                   : "; the limit of open files is reached: raise it (ulimit -n, systemd LimitNOFILE)";
      break;
    case ENFILE: text += "; the system's limit of open files is reached: raise fs.file-max"; break;
    default: break;
  }
  return text;
}

}  // namespace tessaro
