// The restart after an installation: the shell ends its main loop, and the
// desktop program then replaces its process by the new executable.
//
//   if (!restart_into(core.shell(), "/home/u/.local/lib/pelora-tessaro/bin/pelora-tessaro")) { ...quit first... }
//   ... shell.run_main_loop() returns ...
//   if (auto exe = requested_restart()) {
//     claim = {};                        // the single-instance socket goes first
//     std::string why = exec_program(*exe);   // returns only on failure
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tessaro {

class Shell;

// Any thread: asks the shell to end its main loop for a restart
// (Shell::restart_app) and, when it took the request, keeps `executable`
// for requested_restart. False when a quit came first: nothing is kept and
// the process ends as the quit asked.
[[nodiscard]] bool restart_into(Shell& shell, std::string executable);

// The executable a restart was asked for in this process; none otherwise.
[[nodiscard]] std::optional<std::string> requested_restart();

// Replaces this process by `executable` with no arguments (its own path as
// the program name), keeping the environment. Every descriptor the program
// opens is close-on-exec, so the instance lock and the data folder's lock
// are released. Returns only on failure, with the errno text.
[[nodiscard]] std::string exec_program(const std::string& executable);
using ExecProgram = std::function<std::string(const std::string& executable)>;

}  // namespace tessaro
