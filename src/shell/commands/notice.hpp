// System notifications of the program: the product name as title, the
// caller's text as body.
#pragma once

#include <string>

#include "runtime/result.hpp"

namespace tessaro {

class Core;

// Hands one notification to the desktop's notification service and returns
// without waiting for it to be shown. Fails only when the service refuses
// it at once; what becomes of it afterwards is not reported. The body goes
// out as given (callers build it whole).
//
// Does not look at the `notifications` setting: the trip notifications
// honour it, the tray's copy confirmation does not, so each caller decides.
// Any thread; takes no lock of the core and never blocks.
[[nodiscard]] Result<void> show_notification(Core& core, const std::string& body);

}  // namespace tessaro
