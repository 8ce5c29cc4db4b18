// The single-instance guard of Linux: a lock file and an AF_UNIX socket in
// the runtime folder; the peer's uid is checked with SO_PEERCRED.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace fs = std::filesystem;

namespace {

// A full backlog of new connections is taken in at most this many at a
// time, so the open ones are read in between.
constexpr int kAcceptsPerRound = 64;
// After the descriptors ran out, the queued connections wait this long
// before the next try instead of waking the loop at once.
constexpr Millis kFdLimitPause{1'000};
// How long a second launch waits for the running program to take its
// arguments, per socket operation.
constexpr int kClientTimeoutSeconds = 5;
// The first launch may hold the lock but not listen yet; a second launch
// starting in that moment tries again for a while (40 x 50 ms).
constexpr int kConnectAttempts = 40;
constexpr long kConnectPauseNanos = 50'000'000;
constexpr char kAck = 1;

Error errno_error(std::string_view what, const fs::path& path, int err) {
  return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

Error invalid(std::string detail) { return Error{ErrorKind::Invalid, {}, std::move(detail)}; }

// The address of `path`; false when it does not fit sun_path with its
// terminating zero (a very deep XDG_RUNTIME_DIR).
bool socket_address(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_client_timeouts(int fd) {
  const timeval tv{kClientTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<UniqueFd> connect_to_running(const fs::path& socket_path) {
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) return invalid(fmt::format("socket path too long: {}", socket_path.string()));
  int last_error = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errno_error("could not make a socket for", socket_path, errno);
    set_client_timeouts(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    last_error = errno;
    if (last_error == EINTR) continue;
    // Not there yet (the lock holder is still setting up) or the backlog is
    // full: worth another try. Anything else will not change.
    if (last_error != ENOENT && last_error != ECONNREFUSED && last_error != EAGAIN) break;
    const timespec pause{0, kConnectPauseNanos};
    ::nanosleep(&pause, nullptr);
  }
  return errno_error("no running program answers at", socket_path, last_error);
}

Instant steady_now() { return std::chrono::time_point_cast<Millis>(std::chrono::steady_clock::now()); }

uid_t own_uid(const SingleInstanceOptions& options) { return options.own_uid.value_or(::geteuid()); }

// Without a runtime folder the socket's folder lies in the temporary
// folder, which every user writes to.
bool runtime_dir_is_shared() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  return v == nullptr || v[0] != '/';
}

// A folder in a folder all users write to is used only when it is ours
// alone: a folder of ours (not a link to one), open to nobody else. Another
// user who made it first, or loosened it, could listen in our place or put
// a socket of theirs there; it is refused, never mended. `create` makes a
// missing one 0700 (the first launch; a later one only looks).
Result<void> check_shared_folder(const fs::path& folder, uid_t own, bool create) {
  if (create) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return Error::io(fmt::format("could not create {}: {}", folder.parent_path().string(), ec.message()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("could not create", folder, errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_error("could not stat", folder, errno);
  if (S_ISLNK(st.st_mode)) return Error::io(fmt::format("{} is a symbolic link, refused", folder.string()));
  // Judged on the folder itself, so a link swapped in after the lstat is not
  // followed. Once it is ours, only we can rename or remove it in a sticky
  // temporary folder, so the paths below it stay ours.
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno_error("could not open folder", folder, errno);
  if (::fstat(fd.get(), &st) != 0) return errno_error("could not stat", folder, errno);
  if (st.st_uid != own) {
    return Error::io(fmt::format("{} belongs to uid {}, not to us (uid {}), refused", folder.string(), st.st_uid, own));
  }
  if ((st.st_mode & 077) != 0) {
    return Error::io(
        fmt::format("{} is open to other users (mode {:04o}), refused", folder.string(), st.st_mode & 07777));
  }
  return Ok{};
}

}  // namespace

struct SingleInstance::Fds {
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd stop;  // an eventfd: readable once the guard is stopping
};

SingleInstance::SingleInstance(std::string app_id, SecondInstanceHandler handler, SingleInstanceOptions options,
                               fs::path socket_path, std::unique_ptr<Fds> fds)
    : app_id_(std::move(app_id)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      socket_path_(std::move(socket_path)),
      fds_(std::move(fds)) {}

Result<InstanceClaim> SingleInstance::acquire(std::string_view app_id, SecondInstanceHandler on_second_instance,
                                              SingleInstanceOptions options) {
  if (options.folder.empty()) {
    options.folder = runtime_dir();
    options.shared_folder = runtime_dir_is_shared();
  }
  const fs::path folder = options.folder;
  auto made = options.shared_folder ? check_shared_folder(folder, own_uid(options), true) : ensure_private_dir(folder);
  if (!made) return made.take_error();

  auto fds = std::make_unique<Fds>();
  const fs::path lock_path = folder / kInstanceLockName;
  fds->lock = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fds->lock.get() < 0) return errno_error("could not open", lock_path, errno);
  while (::flock(fds->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InstanceClaim{};
    return errno_error("could not lock", lock_path, errno);
  }

  // From here on we are the first launch. A socket file left now belongs to
  // a program that has ended (it would still hold the lock otherwise), so it
  // is replaced; nobody else may touch it while we hold the lock.
  const fs::path socket_path = folder / kInstanceSocketName;
  sockaddr_un addr{};
  if (!socket_address(socket_path, addr)) return invalid(fmt::format("socket path too long: {}", socket_path.string()));
  fds->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fds->stop.get() < 0) return errno_error("could not make the stop event for", socket_path, errno);
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return errno_error("could not remove the old", socket_path, errno);
  }
  fds->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fds->listener.get() < 0) return errno_error("could not make a socket for", socket_path, errno);
  if (::bind(fds->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno_error("could not bind", socket_path, errno);
  }

  // The guard owns the socket file from here: its destructor removes it on
  // every path below.
  std::unique_ptr<SingleInstance> guard(new SingleInstance(std::string(app_id), std::move(on_second_instance),
                                                           std::move(options), socket_path, std::move(fds)));
  if (::listen(guard->fds_->listener.get(), SOMAXCONN) != 0)
    return errno_error("could not listen on", socket_path, errno);
  try {
    guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
  } catch (const std::system_error& e) {
    return Error::io(fmt::format("no thread to serve {}: {}", socket_path.string(), e.what()));
  }
  return InstanceClaim{std::move(guard)};
}

Result<void> SingleInstance::hand_over(std::string_view app_id, const std::vector<std::string>& args,
                                       const SingleInstanceOptions& options) {
  const bool shared = options.folder.empty() ? runtime_dir_is_shared() : options.shared_folder;
  const fs::path folder = options.folder.empty() ? runtime_dir() : options.folder;
  if (shared) {
    if (auto ours = check_shared_folder(folder, own_uid(options), false); !ours) return ours.take_error();
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  HandOver message;
  if (ec) {
    message.args = args;  // no folder to resolve against: as given
  } else {
    message.args = absolute_arguments(args, cwd);
    message.cwd = cwd.string();
  }
  if (message.args.size() > options.limits.max_arguments) {
    return invalid(fmt::format("{} arguments, more than {}", message.args.size(), options.limits.max_arguments));
  }
  const std::string bytes = encode_hand_over(app_id, message);
  if (bytes.size() > options.limits.max_bytes) {
    return invalid(fmt::format("{} bytes of arguments, more than {}", bytes.size(), options.limits.max_bytes));
  }

  const fs::path socket_path = folder / kInstanceSocketName;
  auto connected = connect_to_running(socket_path);
  if (!connected) return connected.take_error();
  const int fd = connected->get();
  if (!send_all(fd, bytes) || ::shutdown(fd, SHUT_WR) != 0) {
    return errno_error("could not send the arguments to", socket_path, errno);
  }
  char answer = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && answer == kAck) return Ok{};
  if (n < 0) return errno_error("no answer from the running program at", socket_path, errno);
  return Error::io(fmt::format("the running program at {} did not take the arguments", socket_path.string()));
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of a counter at its maximum.
    (void)!::write(fds_->stop.get(), &one, sizeof one);
    thread_.join();
  }
  fds_->listener.reset();
  // Removed while the lock is still held, so the next first launch never
  // races us for the name.
  ::unlink(socket_path_.c_str());
  fds_->lock.reset();
}

void SingleInstance::warn(const std::string& line) const {
  if (options_.warn) options_.warn(line);
}

struct SingleInstance::Connection {
  UniqueFd fd;
  Instant deadline;
  std::string bytes;
  bool done = false;  // finished with: closed at the next sweep
};

void SingleInstance::bad(Instant now, std::string reason) {
  for (const std::string& line : bad_log_.note(now, std::move(reason))) warn(line);
}

void SingleInstance::serve() {
  const HandOverLimits& limits = options_.limits;
  std::vector<Connection> open;
  bool told_fd_limit = false;
  // While the descriptors ran out, accepting waits until accept_again_at.
  // (A flag beside a time rather than an optional: g++ -O3 takes the
  // optional's value for uninitialised.)
  bool accept_paused = false;
  Instant accept_again_at{};
  std::vector<pollfd> fds;
  while (true) {
    Instant now = steady_now();
    for (const std::string& line : bad_log_.step(now)) warn(line);
    std::erase_if(open, [&](const Connection& c) {
      if (now < c.deadline) return false;
      bad(now, fmt::format("second launch's arguments dropped: not complete within {} ms", limits.deadline.count()));
      return true;
    });
    if (accept_paused && now >= accept_again_at) accept_paused = false;

    std::optional<Instant> wake = bad_log_.next_wake_at();
    const auto earlier = [&wake](Instant t) { wake = wake ? std::min(*wake, t) : t; };
    for (const Connection& c : open) earlier(c.deadline);
    if (accept_paused) earlier(accept_again_at);
    const int timeout = wake ? static_cast<int>(std::max<Millis::rep>((*wake - now).count(), 0) + 1) : -1;

    // The stop event first, the listener second, then one per connection.
    fds.clear();
    fds.push_back({fds_->stop.get(), POLLIN, 0});
    fds.push_back({accept_paused ? -1 : fds_->listener.get(), POLLIN, 0});
    for (const Connection& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      warn(fmt::format("second launches are no longer taken: poll failed: {}", std::strerror(errno)));
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
      warn("second launches are no longer taken: the instance socket failed");
      break;
    }
    now = steady_now();

    // Connections first: a finished one frees its place for the next.
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[i + 2].revents != 0) open[i].done = read_some(open[i], now) == Progress::Done;
    }
    std::erase_if(open, [](const Connection& c) { return c.done; });

    if ((fds[1].revents & POLLIN) == 0) continue;
    for (int round = 0; round < kAcceptsPerRound; ++round) {
      UniqueFd connection(::accept4(fds_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.valid()) {
        told_fd_limit = false;
        admit(std::move(connection), open, now);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE) {
        if (!told_fd_limit) {
          warn(
              "a second launch could not be taken: too many open files; raise the limit of open files "
              "(ulimit -n, LimitNOFILE) or close other programs");
          told_fd_limit = true;
        }
        // The connection stays queued; look again in a while instead of
        // spinning on it.
        accept_paused = true;
        accept_again_at = now + kFdLimitPause;
        break;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // EAGAIN: the backlog is empty
    }
  }
  // A hand-over being read is dropped; what the burst counted is still told.
  for (const std::string& line : bad_log_.flush()) warn(line);
}

void SingleInstance::admit(UniqueFd fd, std::vector<Connection>& open, Instant now) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    bad(now, fmt::format("second launch refused: its user is unknown ({})", std::strerror(errno)));
    return;
  }
  if (!peer_allowed(peer.uid, own_uid(options_))) {
    bad(now, fmt::format("second launch of uid {} refused", peer.uid));
    return;
  }
  // One that ended since the last look frees its place first: a launch
  // right behind it must not be refused for it.
  if (open.size() >= options_.limits.max_open) read_finished(open, now);
  // Closed at once rather than queued behind the open ones: the launch
  // learns at once that it was not taken, and says so.
  if (open.size() >= options_.limits.max_open) {
    bad(now, fmt::format("second launch refused: {} hand-overs open already", open.size()));
    return;
  }
  open.push_back(Connection{std::move(fd), now + options_.limits.deadline, {}, false});
}

void SingleInstance::read_finished(std::vector<Connection>& open, Instant now) {
  std::vector<pollfd> fds;
  fds.reserve(open.size());
  for (const Connection& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (fds[i].revents != 0) open[i].done = read_some(open[i], now) == Progress::Done;
  }
  std::erase_if(open, [](const Connection& c) { return c.done; });
}

SingleInstance::Progress SingleInstance::read_some(Connection& c, Instant now) {
  char buffer[65'536];
  while (true) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::More;
      bad(now, fmt::format("second launch's arguments dropped: {}", std::strerror(errno)));
      return Progress::Done;
    }
    if (n == 0) break;
    c.bytes.append(buffer, static_cast<std::size_t>(n));
    if (c.bytes.size() > options_.limits.max_bytes) {
      bad(now, fmt::format("second launch's arguments dropped: more than {} bytes", options_.limits.max_bytes));
      return Progress::Done;
    }
  }
  Result<HandOver> message = decode_hand_over(app_id_, c.bytes, options_.limits);
  if (!message) {
    bad(now, fmt::format("second launch's arguments dropped: {}", message.error().detail));
    return Progress::Done;
  }
  if (handler_) handler_(std::move(message->args), std::move(message->cwd));
  // After the handler, so that a second launch that sees the answer knows
  // its arguments are on their way to the main thread. A fresh socket's
  // buffer always has room for the one byte.
  (void)send_all(c.fd.get(), std::string_view(&kAck, 1));
  return Progress::Done;
}

}  // namespace tessaro
