// ChildProcess: a program started with an argument vector (never a shell),
// its standard streams on the null device and no other descriptor of ours
// inherited. The object owns the child: dropping it before the child was
// reaped kills (SIGKILL) and reaps it, so no child outlives its waiter and
// none is left a zombie.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// The path of the running executable (/proc/self/exe resolved).
[[nodiscard]] Result<std::filesystem::path> current_executable();

// How a child ended, from a wait status.
class ExitStatus {
 public:
  [[nodiscard]] static ExitStatus from_wait_status(int wait_status) { return ExitStatus(wait_status); }

  // Ended normally with code 0.
  [[nodiscard]] bool success() const;
  // The exit code of a normal end.
  [[nodiscard]] std::optional<int> code() const;
  // The signal that ended the child.
  [[nodiscard]] std::optional<int> signal() const;
  [[nodiscard]] bool core_dumped() const;

  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  [[nodiscard]] std::string describe() const;

 private:
  explicit ExitStatus(int wait_status) : status_(wait_status) {}
  int status_;
};

class ChildProcess {
 public:
  // Starts `program` (a path, not looked up in PATH) with `args` after the
  // program path. The environment is inherited; signal mask and
  // dispositions start at their defaults. Error detail: the system's text.
  [[nodiscard]] static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits until the child ends or `timeout` passes on the monotonic clock,
  // blocking the calling thread without spinning. An empty value: still
  // running at the deadline. Once it has answered with a status the child is
  // reaped and further waits answer the same status.
  [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(Millis timeout);

  // Waits without a deadline.
  [[nodiscard]] Result<ExitStatus> wait();

  // Sends SIGKILL. A child already reaped is left alone.
  Result<void> kill();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Result<ExitStatus> reap();
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended
  std::optional<ExitStatus> status_;
};

}  // namespace tessaro
