/*
 * Builds the table by passing one local CommandTable through each module's register function in
 * turn, then returns it; no command runs here. The state options are moved into the first call, so
 * nothing after it may read them.
 */
#include "shell/command_table.hpp"

#include <utility>

#include "shell/activity_commands.hpp"
#include "shell/booking_commands.hpp"
#include "shell/dock.hpp"
#include "shell/dock_commands.hpp"
#include "shell/folder_commands.hpp"
#include "shell/notification_permission.hpp"
#include "shell/portal_pages.hpp"
#include "shell/recent_documents.hpp"
#include "shell/trip_email.hpp"
#include "shell/update_commands.hpp"

namespace tessaro {

CommandTable build_command_table(StateCommandOptions state) {
  CommandTable table;
  register_state_commands(table, std::move(state));
  register_folder_commands(table);
  register_notification_commands(table);
  register_portal_page_commands(table);
  register_booking_commands(table);
  register_recent_documents_commands(table);
  register_activity_commands(table);
  // The email commands get the dock's update function as an option.
  register_trip_email_commands(table, {.replace_dock_trip = dock_trip_updated});
  register_dock_commands(table);
  register_update_commands(table);
  return table;
}

}  // namespace tessaro
