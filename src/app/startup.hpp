// Start-up of the desktop program: the order in which it comes up, on the
// shell's main thread, before the main loop runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/launch_args.hpp"
#include "runtime/result.hpp"
#include "shell/window/app_config.hpp"

namespace tessaro {

class App;
class Shell;
class Clock;

// The built-in configuration of this desktop start, made once before any
// shell exists: on a helper thread with an 8 MiB stack (a fault ends the
// process with status 101, see build_app_context_on_helper_thread), then the
// updater's plain-HTTP permission from the API base. The window system's
// shell and the App are both handed this one.
[[nodiscard]] AppContext desktop_context();

// The desktop program: logging, the single-instance guard (a second launch
// hands its arguments over and ends), the start-up step, then the main loop
// of `shell` until the program quits. `context` is desktop_context()'s.
// Returns the exit status.
int run_desktop(const std::vector<std::string>& args, Shell& shell, AppContext context);

// The lock file that makes one program the owner of its data folder.
inline constexpr const char* kDataFolderLockName = "instance.lock";

// The start-up step, on the main thread; the App keeps `context`. Fails when
// the data folder cannot be made, another program holds its lock, or the
// HTTP client cannot be built.
[[nodiscard]] Result<std::unique_ptr<App>> setup_app(Shell& shell, Clock& clock, const LaunchOptions& options,
                                                     AppContext context);

}  // namespace tessaro
