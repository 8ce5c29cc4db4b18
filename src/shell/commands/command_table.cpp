/*
 * Fills one empty table by passing it through the registration function of each command module in
 * turn, then returns it by value.
 */
#include "shell/commands/command_table.hpp"

#include <utility>

#include "shell/commands/activity_commands.hpp"
#include "shell/commands/booking_commands.hpp"
#include "shell/commands/folder_commands.hpp"
#include "shell/commands/notification_permission.hpp"
#include "shell/commands/portal_pages.hpp"
#include "shell/commands/recent_documents.hpp"
#include "shell/commands/trip_email.hpp"

namespace tessaro {

CommandTable build_command_table(StateCommandOptions state, TripEmailOptions trip_email) {
  CommandTable table;
  // CommandTable::add replaces a row of the same name, so if two modules register one name, the
  // later call here wins.
  register_state_commands(table, std::move(state));
  register_folder_commands(table);
  register_notification_commands(table);
  register_portal_page_commands(table);
  register_booking_commands(table);
  register_recent_documents_commands(table);
  register_activity_commands(table);
  register_trip_email_commands(table, std::move(trip_email));
  return table;
}

}  // namespace tessaro
