/*
 * Moves a program running from a mounted volume or a translocated path into an Applications
 * folder, by running the system's own command-line tools. The environment gathers the bundle, the
 * candidate folders and a tool runner; each folder is then tried in order until a copy has been
 * made and its delayed start launched. A failure at one folder leads to the next, and when none
 * works the caller simply carries on from where it is.
 */
#include "core/relocation.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "build_config.hpp"
#include "core/log.hpp"
#include "platform/paths.hpp"
#include "runtime/child_process.hpp"
#include "runtime/text.hpp"

extern char** environ;

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The returned pointers point into `program` and `args`, so both must outlive the vector. The
// closing null is what posix_spawn needs to find the end of the arguments.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Copies the bundle to `dest`; returns the failure text, or none.
std::optional<std::string> copy_to(const RelocationEnv& env, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return ec.message();
  // The link itself is examined, so even a dangling symlink counts as occupying the name. An
  // existing entry is removed only if its bundle identifier equals ours; an unreadable one counts
  // as a different app. Removal comes first because ditto merges into an existing folder and would
  // leave old files behind.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    const ToolResult r =
        env.tools->run("/usr/bin/defaults", {"read", (dest / "Contents/Info").string(), "CFBundleIdentifier"});
    const bool ours = r.started && r.status == 0 && trim_white_space(utf8_lossy(r.out)) == env.app_id;
    if (!ours) return std::string("a different app has that name");
    fs::remove_all(dest, ec);
    if (ec) return ec.message();
  }
  const ToolResult copy = env.tools->run("/usr/bin/ditto", {env.bundle->string(), dest.string()});
  if (!copy.started || copy.status != 0) return std::string("ditto failed");
  return std::nullopt;
}

}  // namespace

ToolResult SpawnToolRunner::run(const std::string& program, const std::vector<std::string>& args) {
  ToolResult result;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made as descriptor 1 stays open
  // there.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(fds[1]);
  if (rc == 0) {
    result.started = true;
    char buf[4096];
    ssize_t n;
    // Output is drained before waiting, since a child that fills the pipe would block and never
    // exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and yields -1, so it cannot pass for success.
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(fds[0]);
  return result;
}

// The new session detaches the child from the caller's, as the caller is about to exit. True means
// only that the spawn worked, not that the command succeeded.
bool SpawnToolRunner::start_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

std::optional<fs::path> app_bundle_path(const fs::path& executable) {
  // For "/Applications/X.app/Contents/MacOS/x" the three steps give MacOS, Contents and then
  // X.app.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  if (bundle.extension() == ".app") return bundle;
  return std::nullopt;
}

RelocationEnv current_relocation_env(ToolRunner& tools) {
  RelocationEnv env;
  if (auto exe = current_executable()) env.bundle = app_bundle_path(*exe);
  env.targets.emplace_back("/Applications");
  if (auto home = home_dir()) env.targets.push_back(*home / "Applications");
  env.app_id = build::APP_ID;
  env.tools = &tools;
  return env;
}

bool relocate_if_needed(const RelocationEnv& env) {
  if (!env.bundle) return false;
  const std::string bundle = env.bundle->string();
  // The first test matches only at the start of the path, the second anywhere in it.
  if (bundle.rfind("/Volumes/", 0) != 0 && bundle.find("/AppTranslocation/") == std::string::npos) return false;
  const fs::path name = env.bundle->filename();
  if (name.empty()) return false;
  for (const auto& target : env.targets) {
    const fs::path dest = target / name;
    if (auto failure = copy_to(env, dest)) {
      log_warn(log_target::kMacos, "copy to {} failed: {}", dest.string(), *failure);
      continue;
    }
    (void)env.tools->run("/usr/bin/xattr", {"-dr", "com.apple.quarantine", dest.string()});
    // The started shell sleeps one second to give this process time to end, and `-n` asks for a
    // new instance even if one is still running.
    log_info(log_target::kMacos, "copied to {}, starting the copy", dest.string());
    // The destination travels as the shell's $0, never inside the script.
    if (!env.tools->start_detached("/bin/sh", {"-c", "sleep 1; /usr/bin/open -n \"$0\"", dest.string()})) continue;
    return true;
  }
  return false;
}

}  // namespace tessaro
