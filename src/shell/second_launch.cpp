/*
 * Sorts a launch's parsed arguments into pairing, a silent return, or showing the main window with
 * its trip and files. Pairing moves to the task pool, and its failure path comes back to the main
 * thread through post_to_main.
 */
#include "shell/second_launch.hpp"

#include "core/core.hpp"
#include "core/launch_args.hpp"
#include "core/log.hpp"
#include "portal/pairing.hpp"
#include "shell/settings_commands.hpp"

namespace tessaro {

namespace {

void show_main_window_later(Core& core) {
  // The hook is tested here but called later without a second test, so it must stay set once
  // installed.
  if (!core.hooks.show_main_window) return;
  Core* c = &core;
  core.app.post_to_main([c] { c->hooks.show_main_window(*c); });
}

}  // namespace

void on_second_instance(Core& core, const std::vector<std::string>& args) {
  const LaunchOptions options = parse_launch_args(args);
  if (options.pair) {
    handle_pair_argument(core, *options.pair);
    return;
  }
  if (options.autostart) return;
  show_main_window_later(core);
  if (options.trip) remember_trip_and_notify(core, *options.trip);
  if (!options.files.empty() && core.hooks.open_files) core.hooks.open_files(core, options.files);
}

void handle_pair_argument(Core& core, const std::string& code) {
  if (is_paired(core)) {
    log_info(log_target::kLib, "--pair ignored, already paired");
    return;
  }
  // The task gets its own copy of `code`, since the caller's string may be gone when it runs.
  Core* c = &core;
  (void)core.tasks.spawn([c, code] { pair_from_command_line(*c, code); });
}

void pair_from_command_line(Core& core, const std::string& code) {
  // A returned value is the failure's text; an empty optional means the pairing worked.
  if (auto failure = pair_with_code(core, code)) {
    log_error(log_target::kLib, "pairing from the command line failed: {}", *failure);
    show_main_window_later(core);
    return;
  }
  for (const char* key : {"autostart", "onboarded"}) {
    // A refusal is only logged: the loop goes on to the next key and the pairing stands.
    if (auto refusal = apply_setting(core, key, true)) {
      log_warn(log_target::kLib, "{} after --pair: {}", key, *refusal);
    }
  }
  log_info(log_target::kLib, "paired from the command line");
}

}  // namespace tessaro
