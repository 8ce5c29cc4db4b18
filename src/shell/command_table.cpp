#include "shell/command_table.hpp"

namespace tessaro {

CommandTable build_command_table(Core&) {
  // The command modules register here as they land.
  return CommandTable{};
}

}  // namespace tessaro
