/*
 * Puts the permission question to the blocking pool, stores the answer through the shared settings
 * path and replies with that same answer, so the page and the stored setting agree.
 */
#include "shell/commands/notification_permission.hpp"

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "shell/commands/settings_commands.hpp"

namespace tessaro {

std::string notification_permission_json(const NotificationPermission& permission) {
  return dump_compact(OrderedJson{{"granted", permission.granted}});
}

bool ask_notification_permission() {
  log_info(log_target::kMacos, "not an app bundle, notification permission not asked");
  return true;
}

CommandOutcome request_notifications(Core& core) {
  auto answer = core.blocking().submit([] { return ask_notification_permission(); }).recv();
  // When the pool's task ended without a value, ok() is false and value() is not touched, so
  // granted becomes false.
  const NotificationPermission permission{answer.ok() && answer.value()};
  // Stored before the reply is built: a refused setting sends its sentence to the page and no
  // granted value.
  if (auto refusal = apply_setting(core, "notifications", permission.granted)) return CommandOutcome::refuse(*refusal);
  return CommandOutcome::reply(notification_permission_json(permission));
}

void register_notification_commands(CommandTable& table) {
  table.add({"request_notifications", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               return request_notifications(core);
             }});
}

}  // namespace tessaro
