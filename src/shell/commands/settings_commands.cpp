#include "shell/commands/settings_commands.hpp"

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/source_scan.hpp"
#include "core/watched_folders.hpp"
#include "platform/autostart.hpp"

namespace tessaro {
namespace {

constexpr const char* kUnknownSetting = "Diese Einstellung gibt es nicht.";
constexpr const char* kAutostartNotChanged = "Der automatische Start konnte nicht geändert werden.";

// Sets one field and saves settings.json; the Store lock lives for exactly
// these two steps, so the save never sees a half-applied change and nothing
// slow or re-entrant (emit_state takes the lock again) runs under it.
template <class Set>
void store_setting(Core& core, Set set) {
  auto store = core.store().lock();
  set(store->settings);
  save_settings(*store);
}

// The login item's error for the log: its detail (the errno text and path),
// else its sentence.
const std::string& error_text(const Error& error) { return error.detail.empty() ? error.sentence : error.detail; }

}  // namespace

const LoginItemSwitch& system_login_item() {
  static const LoginItemSwitch item = [](bool on) { return set_login_item(on); };
  return item;
}

std::optional<std::string> apply_setting(Core& core, std::string_view key, bool value,
                                         const LoginItemSwitch& login_item) {
  if (key == "paused") {
    store_setting(core, [&](Settings& s) { s.paused = value; });
    log_info(log_target::kCommands, "{}", value ? "paused" : "resumed");
    // Paused, the watch list is empty: this is what stops the watching.
    restart_watchers(core);
    if (!value) core.events().wake_upload_worker();
    emit_state(core);
    return std::nullopt;
  }
  if (key == "notifications") {
    store_setting(core, [&](Settings& s) { s.notifications = value; });
    emit_state(core);
    return std::nullopt;
  }
  if (key == "windowAuftrag") {
    store_setting(core, [&](Settings& s) { s.window_auftrag = value; });
    log_info(log_target::kCommands, "window Auftrag switched {}", value ? "on" : "off");
    // The pool joins its tasks before the rest of the core goes, so the
    // reference outlives the task.
    Core* c = &core;
    (void)core.tasks().spawn([c] { watch_window_auftrag_change(*c); });
    emit_state(core);
    return std::nullopt;
  }
  if (key == "autostart") {
    // The login item first: when it cannot be switched, the setting must
    // not claim that it was.
    const LoginItemSwitch& switch_item = login_item ? login_item : system_login_item();
    if (auto switched = switch_item(value); !switched) {
      log_warn(log_target::kAutostart, "autostart change failed: {}", error_text(switched.error()));
      return std::string(kAutostartNotChanged);
    }
    store_setting(core, [&](Settings& s) { s.autostart = value; });
    emit_state(core);
    return std::nullopt;
  }
  if (key == "onboarded") {
    store_setting(core, [&](Settings& s) { s.onboarded = value; });
    emit_state(core);
    return std::nullopt;
  }
  return std::string(kUnknownSetting);
}

void watch_window_auftrag_change(Core& core) { sync_window_auftrag_bridge(core); }

}  // namespace tessaro
