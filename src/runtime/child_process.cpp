#include "runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace tessaro {
namespace {

Error system_error(int err) {
  return {err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, {}, std::generic_category().message(err)};
}

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int prepare() {
    if (int e = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) return e;
    // Descriptors opened by other threads without O_CLOEXEC (or before a
    // library set it) would otherwise leak into the child.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return e;
    // A thread of ours may block or ignore signals (SIGPIPE, SIGCHLD); the
    // child must start with none of that.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int e = posix_spawnattr_setsigmask(&attr_, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Through the pidfd, a signal can never reach a process that took over the
// number of a child reaped elsewhere.
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Blocks until the child `pid` is reaped; 0 or an errno value.
int wait_pid(pid_t pid, int& wait_status) {
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return system_error(errno);
    // readlink does not say whether it cut the name: only a result shorter
    // than the buffer is known to be whole.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool ExitStatus::success() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(status_)) return std::nullopt;
  return WTERMSIG(status_);
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(status_) && WCOREDUMP(status_); }

std::string ExitStatus::describe() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    if (const char* abbrev = sigabbrev_np(*s)) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  // Not reachable for the statuses wait() gives without WUNTRACED.
  return "unrecognised wait status: " + std::to_string(status_);
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  if (int e = setup.prepare()) return system_error(e);

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (missing program, no permission) here, not
  // as an exit status of the child.
  if (int e = ::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return system_error(e);
  }
  // The pid cannot be reused before we reap it, so opening it now is safe.
  // A pidfd is close-on-exec from the start.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    wait_pid(pid, ignored);
    return system_error(e);
  }
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !status_) {
    pidfd_kill(pidfd_);
    int ignored = 0;
    wait_pid(pid_, ignored);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(Millis timeout) {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return system_error(ECHILD);
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<Millis>(deadline - steady_clock::now()).count();
    const int poll_ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    pollfd p{pidfd_, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (r == 0) {
      if (left <= 0) return std::optional<ExitStatus>();
      continue;  // woken early by a clamp or rounding: wait for the rest
    }
    auto status = reap();
    if (!status) return status.take_error();
    return std::optional<ExitStatus>(*status);
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return system_error(ECHILD);
  return reap();
}

Result<ExitStatus> ChildProcess::reap() {
  int wait_status = 0;
  if (int e = wait_pid(pid_, wait_status)) {
    // Only ECHILD gets here: someone else reaped the child (SIGCHLD ignored,
    // a waitpid(-1) elsewhere). It is gone; never touch its number again.
    pid_ = -1;
    return system_error(e);
  }
  status_ = ExitStatus::from_wait_status(wait_status);
  return *status_;
}

Result<void> ChildProcess::kill() {
  if (status_ || pid_ <= 0) return Ok{};
  // ESRCH: it has ended on its own and waits to be reaped.
  if (pidfd_kill(pidfd_) < 0 && errno != ESRCH) return system_error(errno);
  return Ok{};
}

}  // namespace tessaro
