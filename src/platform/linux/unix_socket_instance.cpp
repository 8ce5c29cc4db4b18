// The single-instance guard of Linux: a lock file and an AF_UNIX socket in
// the runtime folder; the peer's uid is checked with SO_PEERCRED.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace fs = std::filesystem;

namespace {

// A second launch that connected but does not finish its message within this
// time is dropped, so it cannot hold up the ones behind it.
constexpr std::chrono::milliseconds kReadDeadline{2'000};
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
  const fs::path folder = options.folder.empty() ? runtime_dir() : options.folder;
  if (auto made = ensure_private_dir(folder); !made) return made.take_error();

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
  if (::listen(guard->fds_->listener.get(), 16) != 0) return errno_error("could not listen on", socket_path, errno);
  try {
    guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
  } catch (const std::system_error& e) {
    return Error::io(fmt::format("no thread to serve {}: {}", socket_path.string(), e.what()));
  }
  return InstanceClaim{std::move(guard)};
}

Result<void> SingleInstance::hand_over(std::string_view app_id, const std::vector<std::string>& args,
                                       const SingleInstanceOptions& options) {
  const fs::path folder = options.folder.empty() ? runtime_dir() : options.folder;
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

void SingleInstance::serve() {
  bool told_fd_limit = false;
  while (true) {
    pollfd fds[2] = {{fds_->listener.get(), POLLIN, 0}, {fds_->stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      warn(fmt::format("second launches are no longer taken: poll failed: {}", std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      warn("second launches are no longer taken: the instance socket failed");
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;

    UniqueFd connection(::accept4(fds_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        if (!told_fd_limit) {
          warn(
              "a second launch could not be taken: too many open files; raise the limit of open files "
              "(ulimit -n, LimitNOFILE) or close other programs");
          told_fd_limit = true;
        }
        // The connection stays queued; look again in a second instead of
        // spinning on it.
        pollfd stop{fds_->stop.get(), POLLIN, 0};
        if (::poll(&stop, 1, 1'000) > 0) return;
      }
      continue;  // EINTR, EAGAIN, ECONNABORTED: the next one
    }
    told_fd_limit = false;
    serve_connection(connection.get());
  }
}

void SingleInstance::serve_connection(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    warn(fmt::format("second launch refused: its user is unknown ({})", std::strerror(errno)));
    return;
  }
  if (!peer_allowed(peer.uid, ::geteuid())) {
    warn(fmt::format("second launch of uid {} refused", peer.uid));
    return;
  }
  const std::optional<std::string> bytes = read_message(fd);
  if (!bytes) return;
  Result<HandOver> message = decode_hand_over(app_id_, *bytes, options_.limits);
  if (!message) {
    warn(fmt::format("second launch's arguments dropped: {}", message.error().detail));
    return;
  }
  if (handler_) handler_(std::move(message->args), std::move(message->cwd));
  // After the handler, so that a second launch that sees the answer knows
  // its arguments are on their way to the main thread.
  (void)send_all(fd, std::string_view(&kAck, 1));
}

std::optional<std::string> SingleInstance::read_message(int fd) {
  // Socket I/O on real time: the guard's deadline protects the serving
  // thread, it is not a schedule of the program.
  const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
  std::string bytes;
  char buffer[65'536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      warn(fmt::format("second launch's arguments dropped: not complete within {} ms", kReadDeadline.count()));
      return std::nullopt;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {fds_->stop.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      warn(fmt::format("second launch's arguments dropped: poll failed: {}", std::strerror(errno)));
      return std::nullopt;
    }
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return std::nullopt;

    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      warn(fmt::format("second launch's arguments dropped: {}", std::strerror(errno)));
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > options_.limits.max_bytes) {
      warn(fmt::format("second launch's arguments dropped: more than {} bytes", options_.limits.max_bytes));
      return std::nullopt;
    }
  }
}

}  // namespace tessaro
