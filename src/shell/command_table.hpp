// The one table of the pages' commands: every module's rows, registered by
// that module's register_*_commands function.
#pragma once

#include "shell/commands.hpp"

namespace tessaro {

class Core;

// The commands whose bodies live below the composition root. The window
// commands need the App's main window and are added by app/ after this.
[[nodiscard]] CommandTable build_command_table(Core& core);

}  // namespace tessaro
