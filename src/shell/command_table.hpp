// The one table of the commands the pages call, assembled from each
// module's registration. The composition root builds it once at start-up
// and hands every page call to dispatch_command with it.
#pragma once

#include "shell/commands.hpp"
#include "shell/state_commands.hpp"

namespace tessaro {

// Every command this build has a body for. `state` carries the seams of the
// state commands (the pairing's heartbeat round above all); the defaults
// are the program's own.
[[nodiscard]] CommandTable build_command_table(StateCommandOptions state = {});

}  // namespace tessaro
