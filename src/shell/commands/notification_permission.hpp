// The guided setup's question for permission to show notifications, and
// the command that asks it: request_notifications stores the answer as the
// `notifications` setting and replies {"granted": bool}.
//
// The desktop of this platform has no such question: a program may always
// hand notifications to the notification service, and whether they are
// shown is the user's choice in the desktop's own settings. So the answer
// is always granted, as for a program outside an application bundle.
#pragma once

#include <string>

#include "shell/commands/commands.hpp"

namespace tessaro {

class Core;

struct NotificationPermission {
  bool granted = false;
};

// {"granted":true}
[[nodiscard]] std::string notification_permission_json(const NotificationPermission& permission);

// Asks the desktop and waits for the answer. Here: logs INFO "not an app
// bundle, notification permission not asked" and answers true. Blocking by
// contract (elsewhere it waits for the user): the blocking pool.
[[nodiscard]] bool ask_notification_permission();

// The command body: the question on the blocking pool (a question that
// ends without an answer counts as refused), then apply_setting
// "notifications" with the answer, then the reply. A task of the pool; the
// caller holds no lock of the core.
[[nodiscard]] CommandOutcome request_notifications(Core& core);

void register_notification_commands(CommandTable& table);

}  // namespace tessaro
