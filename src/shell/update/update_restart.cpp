#include "shell/update/update_restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/shell.hpp"

namespace tessaro {
namespace {

std::mutex g_restart_mutex;            // guards g_restart alone
std::optional<std::string> g_restart;  // the one restart of this process

}  // namespace

bool restart_into(Shell& shell, std::string executable) {
  // Kept under the lock across the request, so that the main loop, which
  // may end the moment the shell takes it, finds the restart recorded.
  std::lock_guard lock(g_restart_mutex);
  if (!shell.restart_app(executable)) return false;
  g_restart = std::move(executable);
  return true;
}

std::optional<std::string> requested_restart() {
  std::lock_guard lock(g_restart_mutex);
  return g_restart;
}

std::string exec_program(const std::string& executable) {
  std::string name = executable;
  char* const argv[] = {name.data(), nullptr};
  ::execv(executable.c_str(), argv);
  return std::strerror(errno);
}

}  // namespace tessaro
