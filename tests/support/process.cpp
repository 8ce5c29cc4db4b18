/*
 * Spawns child processes with posix_spawn and an adjusted copy of the test's own environment. A
 * program is either run to its end, with both output streams caught in temporary files, or left
 * running beside the test until it is stopped and reaped. Both ways build their arguments through
 * the same helper arrays and report a death by signal as 128 plus its number. The path helpers at
 * the end match the folders that program_env hands to the child, so both have to be given the same
 * root.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace tessaro::test {
namespace {
// Inherited entries whose name appears in `env` are dropped first, then the overrides that carry a
// value are appended. With {"DISPLAY", nullopt} the inherited DISPLAY goes and nothing replaces
// it.
std::vector<std::string> child_environment(const EnvOverrides& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [n, v] : env) overridden = overridden || n == name;
    if (!overridden) out.push_back(entry);
  }
  for (const auto& [n, v] : env) {
    if (v) out.push_back(n + "=" + *v);
  }
  return out;
}

// The argument and environment arrays posix_spawn takes; they point into
// the strings held here, so they live as long as this does.
struct SpawnArrays {
  // env_strings is complete before the body takes pointers into it; adding a string later could
  // leave envp dangling. argv points into the caller's `program` and `args`, which must therefore
  // outlive the spawn.
  SpawnArrays(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env)
      : env_strings(child_environment(env)) {
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};
}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env) {
  char out_tpl[] = "/tmp/tessaro-out-XXXXXX";
  char err_tpl[] = "/tmp/tessaro-err-XXXXXX";
  const int out_fd = mkstemp(out_tpl);
  const int err_fd = mkstemp(err_tpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes take the output, so a child that writes a lot cannot block while the
  // parent is still waiting for it to exit.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  SpawnArrays arrays(program, args, env);
  pid_t pid = 0;
  RunResult r;
  // When the spawn fails, status keeps its -1 and both outputs come back empty.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, arrays.argv.data(), arrays.envp.data()) == 0) {
    int st = 0;
    // waitpid can be interrupted by a signal, so it is repeated until the child is reaped.
    while (waitpid(pid, &st, 0) < 0) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  r.out = read_file(out_tpl);
  r.err = read_file(err_tpl);
  std::remove(out_tpl);
  std::remove(err_tpl);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const EnvOverrides& env) {
  SpawnArrays arrays(program, args, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A failed spawn leaves pid_ at -1, so started() is false and stop() returns -1 without
  // signalling anything.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, arrays.argv.data(), arrays.envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

int BackgroundProcess::stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int st = 0;
  // 250 rounds of 20 ms give the program about five seconds to react to SIGTERM before SIGKILL
  // follows.
  for (int i = 0; i < 250; ++i) {
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by the system; clearing it keeps a later stop() or the
      // destructor from signalling a stranger.
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    usleep(20'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = 128 + SIGKILL;
  return status_;
}

void BackgroundProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = 128 + SIGKILL;
}

BackgroundProcess::~BackgroundProcess() { (void)stop(); }

bool eventually(const std::function<bool()>& done, double seconds) {
  // 20 seconds make 1000 rounds; below 0.02 there are none, and only the final check runs.
  const int rounds = static_cast<int>(seconds * 50);
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    usleep(20'000);
  }
  return done();
}

std::filesystem::path program_data_dir(const std::filesystem::path& root) { return root / "data/de.pelora.tessaro"; }

std::filesystem::path program_log_file(const std::filesystem::path& root) {
  return root / "state/de.pelora.tessaro/tessaro.log";
}

EnvOverrides program_env(const std::filesystem::path& root, const std::string& api_base) {
  return {
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"TMPDIR", (root / "tmp").string()},
      {"PELORA_TESSARO_API", api_base},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
}

}  // namespace tessaro::test
