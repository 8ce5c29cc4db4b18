// The five switches of Settings that the pages, the tray and the start-up
// change one at a time: "paused", "notifications", "windowAuftrag",
// "autostart" and "onboarded" (the keys are the JSON names of the fields).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

class Core;

// Switches the login item on or off. Called with no lock of the core held.
using LoginItemSwitch = std::function<Result<void>(bool on)>;

// The desktop's own login item (platform/autostart.hpp).
[[nodiscard]] const LoginItemSwitch& system_login_item();

// Sets the switch `key` (compared exactly, letter case included) to
// `value`, saves settings.json and publishes the state. None on success,
// else the German sentence for the person:
//   "Diese Einstellung gibt es nicht."  for any other key; nothing is read
//                                      or written
//   "Der automatische Start konnte nicht geändert werden."  when the login
//                                      item could not be switched; the
//                                      setting stays as it was
// A value equal to the current one does the whole work again (the login
// item is switched, the file written, the line logged, the state published).
//
// The login item is switched before any lock is taken, and the Store lock is
// held only to set the field and save; logging, the watcher restart, the
// upload worker's wake-up and the publication come after it is released.
// Any thread (the tray's pause item calls it on the main thread: the work
// is a few short file writes); the caller holds no lock of the core.
[[nodiscard]] std::optional<std::string> apply_setting(Core& core, std::string_view key, bool value,
                                                       const LoginItemSwitch& login_item = system_login_item());

// What switching "windowAuftrag" starts on the core's task pool: brings the
// booking program's window bridge in line with the setting, once.
void watch_window_auftrag_change(Core& core);

}  // namespace tessaro
