#include "shell/command_table.hpp"

#include <utility>

#include "shell/folder_commands.hpp"
#include "shell/notification_permission.hpp"
#include "shell/portal_pages.hpp"

namespace tessaro {

CommandTable build_command_table(StateCommandOptions state) {
  CommandTable table;
  register_state_commands(table, std::move(state));
  register_folder_commands(table);
  register_notification_commands(table);
  register_portal_page_commands(table);
  return table;
}

}  // namespace tessaro
