// The commands of the pages that belong to no other concern of the shell,
// assembled from each module's registration. The composition root adds the
// dock's, the updater's and the main window's commands to the same table,
// builds it once at start-up and hands every page call to dispatch_command
// with it.
#pragma once

#include "shell/commands/commands.hpp"
#include "shell/commands/state_commands.hpp"
#include "shell/commands/trip_email.hpp"

namespace tessaro {

// The commands of this folder. `state` carries the seams of the state
// commands (the pairing's heartbeat round above all), `trip_email` the
// dock's part of set_trip_email; the defaults are the program's own.
[[nodiscard]] CommandTable build_command_table(StateCommandOptions state = {}, TripEmailOptions trip_email = {});

}  // namespace tessaro
