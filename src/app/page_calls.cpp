#include "app/page_calls.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/app.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/dock_commands.hpp"
#include "shell/update/update_commands.hpp"
#include "shell/window/window.hpp"

namespace tessaro {

PageCallHandler PageCalls::handler() {
  return [this](const std::string&, const std::string& command, const std::string& args_json, PageAnswer answer) {
    if (core_ == nullptr) {
      answer(true, fmt::format("state not managed for field `core` on command `{}`", command));
      return;
    }
    // The command's name and arguments are copied by the dispatcher before
    // it returns; a task owns its own copies.
    dispatch_command(*core_, *table_, command, args_json,
                     Responder([answer = std::move(answer)](const CommandOutcome& outcome) {
                       answer(outcome.refused(), outcome.text());
                     }));
  };
}

void PageCalls::attach(Core& core, CommandTable table) {
  table_ = std::make_unique<const CommandTable>(std::move(table));
  core_ = &core;
}

CommandTable app_command_table(App& app) {
  // The pairing runs the heartbeat's own round, so the heartbeat it wakes
  // does not ask again at once.
  StateCommandOptions state;
  state.pairing_round = [&app](Core&) { (void)app.heartbeat().round(); };
  DockSlot& dock = app.dock();
  CommandTable table = build_command_table(
      std::move(state),
      {.replace_dock_trip = [&dock](Core& core, const Trip& trip) { dock_trip_updated(core, dock, trip); }});
  register_dock_commands(table, dock);
  register_update_commands(table, app.updater());
  register_window_commands(table, app.main_window());
  return table;
}

}  // namespace tessaro
