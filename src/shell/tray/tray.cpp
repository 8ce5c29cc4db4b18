#include "shell/tray/tray.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "core/core.hpp"
#include "core/log.hpp"
#include "shell/commands/notice.hpp"
#include "shell/commands/settings_commands.hpp"

namespace tessaro {

namespace {

constexpr std::string_view kProduct = "Pelora Tessaro";
constexpr std::string_view kCopyPrefix = "copy:";

TrayMenuEntry separator() { return TrayMenuEntry{{}, {}, false, true}; }

// A click's work that touches the disk, the network or a D-Bus service, off
// the main thread; the click returns at once. The core's pool joins its
// tasks before the core goes, so the work may hold the core by address.
void off_the_main_thread(Core& core, const TrayActions& actions, std::string_view what,
                         std::function<void(Core&)> work) {
  Core* c = &core;
  auto task = [c, work = std::move(work)] { work(*c); };
  const bool started = actions.run_task ? actions.run_task(std::move(task)) : core.tasks().spawn(std::move(task));
  if (!started) log_warn(log_target::kTray, "{} not done: the program is ending", what);
}

}  // namespace

std::string pending_phrase(std::uint64_t pending) {
  if (pending == 1) return "1 Datei";
  return fmt::format("{} Dateien", pending);
}

std::string tray_status_line(const AppState& state) {
  if (!state.paired) return "Noch nicht eingerichtet";
  // A pause only holds back the automatic import; with the import off the
  // line says what the connection does.
  if (state.paused && state.auto_import) return "Pausiert";
  const std::uint64_t n = state.pending_uploads;
  if (state.online) {
    if (n > 0) return fmt::format("Überträgt {}", pending_phrase(n));
    if (!state.agency) return "Verbunden";
    return fmt::format("Verbunden mit {}", state.agency->name);
  }
  if (n == 0) return "Offline, wartet auf Internet";
  return fmt::format("Offline, {} warten", pending_phrase(n));
}

std::string tray_tooltip(const AppState& state) {
  return fmt::format("{} {}: {}", kProduct, state.version, tray_status_line(state));
}

std::string version_line(const std::string& version, const UpdateStatus& update) {
  std::string base = fmt::format("Version {}", version);
  const std::string offered = update.version ? fmt::format(" {}", *update.version) : std::string();
  switch (update.state) {
    case UpdateState::Idle: return base;
    case UpdateState::Downloading: return fmt::format("{} \xC2\xB7 Update{} wird geladen", base, offered);
    case UpdateState::Ready:
      return fmt::format("{} \xC2\xB7 Update{} wird im nächsten ruhigen Moment installiert", base, offered);
  }
  return base;
}

bool tray_shows_paused_icon(const AppState& state) { return state.paused && state.paired && state.auto_import; }

TrayView tray_view(const TrayModel& model) {
  const AppState& state = model.state;
  TrayView view;
  view.title = tray_tooltip(state);
  view.paused_icon = tray_shows_paused_icon(state);
  view.entries.push_back(TrayMenuEntry{"status", tray_status_line(state), false, false});
  view.entries.push_back(separator());
  if (state.paired && !model.trips.empty()) {
    for (const TrayTrip& trip : model.trips) {
      view.entries.push_back(TrayMenuEntry{fmt::format("{}{}", kCopyPrefix, trip.code), trip.label, true, false});
    }
    view.entries.push_back(separator());
  }
  view.entries.push_back(TrayMenuEntry{"open", "Pelora Tessaro öffnen", true, false});
  view.entries.push_back(TrayMenuEntry{"upload", "Unterlagen übertragen…", state.paired, false});
  view.entries.push_back(
      TrayMenuEntry{"pause", state.paused ? "Fortsetzen" : "Pausieren", state.paired && state.auto_import, false});
  view.entries.push_back(separator());
  view.entries.push_back(TrayMenuEntry{"version", version_line(state.version, state.update), false, false});
  view.entries.push_back(TrayMenuEntry{"quit", "Beenden", true, false});
  return view;
}

TrayView initial_tray_view(const std::string& version) {
  TrayView view;
  view.title = std::string(kProduct);
  view.entries = {
      TrayMenuEntry{"status", std::string(kProduct), false, false},
      separator(),
      TrayMenuEntry{"open", "Pelora Tessaro öffnen", true, false},
      TrayMenuEntry{"upload", "Unterlagen übertragen…", true, false},
      TrayMenuEntry{"pause", "Pausieren", true, false},
      separator(),
      TrayMenuEntry{"version", fmt::format("Version {}", version), false, false},
      TrayMenuEntry{"quit", "Beenden", true, false},
  };
  return view;
}

void handle_tray_menu_event(Core& core, std::string_view id, const TrayActions& actions) {
  if (id == "open") {
    if (actions.show_main_window) actions.show_main_window();
    return;
  }
  if (id == "upload") {
    if (actions.show_main_window) actions.show_main_window();
    if (actions.pick_documents) actions.pick_documents();
    return;
  }
  if (id == "pause") {
    // Saving waits for the disk and the watch's rebuild joins its threads:
    // on a task, so the windows go on painting meanwhile.
    off_the_main_thread(core, actions, "pause from the tray", [](Core& c) {
      // The Store lock only for reading: apply_setting takes it again to save.
      const bool paused = c.store().lock()->settings.paused;
      if (auto refusal = apply_setting(c, "paused", !paused)) {
        log_warn(log_target::kTray, "pause from the tray: {}", *refusal);
      }
    });
    return;
  }
  if (id == "quit") {
    if (actions.quit) actions.quit();
    return;
  }
  if (id.substr(0, kCopyPrefix.size()) == kCopyPrefix) {
    const std::string code(id.substr(kCopyPrefix.size()));
    std::string body = fmt::format("Reisecode {} kopiert", code);
    // The clipboard belongs to the main thread; the notification service is
    // a D-Bus call away, so the confirmation goes out from a task.
    const std::optional<std::string> failure =
        actions.copy_code ? actions.copy_code(code) : std::optional<std::string>("no clipboard");
    if (failure) {
      log_warn(log_target::kTray, "Reisecode not copied: {}", *failure);
      body = fmt::format("Kopieren ging nicht. Der Reisecode lautet {}", code);
    }
    off_the_main_thread(core, actions, "copy confirmation", [body = std::move(body)](Core& c) {
      if (auto shown = show_notification(c, body); !shown) {
        log_warn(log_target::kTray, "copy confirmation not shown: {}", shown.error().detail);
      }
    });
  }
}

}  // namespace tessaro
