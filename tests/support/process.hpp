// Test aid: runs the real executable (or any program) and collects its
// exit status and both output streams.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.hpp"

namespace tessaro::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Environment variables set (or, with no value, removed) for the child.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs `program` with `args`; stdin is the null device.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env = {});

// A program running beside the test; terminated (SIGTERM, then SIGKILL) and
// reaped when dropped.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Sends SIGTERM and waits; the exit status, or 128 + signal.
  int stop();
  // SIGKILL at once, then reaped.
  void kill_now();

 private:
  int pid_ = -1;
  int status_ = -1;
};

// Waits (really) until `done` holds, checking every 20 ms, for at most
// `seconds`. For conditions outside the test's process only.
bool eventually(const std::function<bool()>& done, double seconds = 20.0);

// The environment of a program run inside `root`: HOME, the XDG folders and
// TMPDIR below it, the portal at `api_base`, and no session bus or display,
// so no keyring or window system of the machine is reached.
EnvOverrides program_env(const std::filesystem::path& root, const std::string& api_base);
// Where such a run keeps its data folder and its log file.
std::filesystem::path program_data_dir(const std::filesystem::path& root);
std::filesystem::path program_log_file(const std::filesystem::path& root);

#ifdef TESSARO_EXE_PATH
inline RunResult run_exe(const std::vector<std::string>& args, const EnvOverrides& env = {}) {
  return run_program(TESSARO_EXE_PATH, args, env);
}
#endif

}  // namespace tessaro::test
