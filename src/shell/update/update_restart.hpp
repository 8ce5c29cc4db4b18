// The restart after an installation: the shell ends its main loop, and the
// desktop program then replaces its process by the new executable.
//
//   restart_into(core.shell(), "/home/u/.local/lib/pelora-tessaro/bin/pelora-tessaro");
//   ... shell.run_main_loop() returns ...
//   if (auto exe = requested_restart()) {
//     claim = {};                        // the single-instance socket goes first
//     std::string why = exec_program(*exe);   // returns only on failure
//   }
#pragma once

#include <optional>
#include <string>

namespace tessaro {

class Shell;

// Any thread: keeps `executable` for requested_restart and asks the shell
// to end its main loop (Shell::restart_app).
void restart_into(Shell& shell, std::string executable);

// The executable a restart was asked for in this process; none otherwise.
[[nodiscard]] std::optional<std::string> requested_restart();

// Replaces this process by `executable` with no arguments (its own path as
// the program name), keeping the environment. Every descriptor the program
// opens is close-on-exec, so the instance lock and the data folder's lock
// are released. Returns only on failure, with the errno text.
[[nodiscard]] std::string exec_program(const std::string& executable);

}  // namespace tessaro
