// The tray: what its menu says for a state, and what a click on an entry
// does. The window system draws the TrayView (Shell::show_tray); this module
// decides its texts, switches and ids.
//
// The menu, top to bottom: "status" (a label), a separator, the copy items
// "copy:{code}" with a separator below them while there are any, "open",
// "upload", "pause", a separator, "version" (a label), "quit".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "platform/shell.hpp"

namespace tessaro {

class Core;

// "1 Datei", else "{n} Dateien" (0 included).
[[nodiscard]] std::string pending_phrase(std::uint64_t pending);

// The first line of the menu: set up, paused, online or offline, and how
// many files wait.
[[nodiscard]] std::string tray_status_line(const AppState& state);

// "Pelora Tessaro {version}: {status line}"; the indicator's title, since a
// desktop tray has no tooltip.
[[nodiscard]] std::string tray_tooltip(const AppState& state);

// "Version {}" and the update on its way, if any.
[[nodiscard]] std::string version_line(const std::string& version, const UpdateStatus& update);

// Whether the paused icon is the one to show: paused, paired and automatic
// import on.
[[nodiscard]] bool tray_shows_paused_icon(const AppState& state);

// The whole menu for one announcement. Copy items only while paired.
[[nodiscard]] TrayView tray_view(const TrayModel& model);

// The menu before the first announcement: the product name as status and
// title, nothing to copy.
[[nodiscard]] TrayView initial_tray_view(const std::string& version);

// What a click needs of the desktop, so the rules run without one.
struct TrayActions {
  std::function<void()> show_main_window;  // main thread
  std::function<void()> pick_documents;    // started as a task; the tray does not wait
  std::function<void()> quit;              // ends the program with status 0
  std::function<std::optional<std::string>(const std::string& code)> copy_code;  // none: copied
  // Starts a click's slow work off the main thread; false when it cannot
  // (the program is ending). Empty: a task on the core's pool.
  std::function<bool(std::function<void()> work)> run_task;
};

// Main thread: answers a click on the entry `id` ("open", "upload",
// "pause", "quit", "copy:{code}"; anything else does nothing) and returns
// without waiting for the disk, the network or a D-Bus service: the pause
// switch and the copy's confirmation run as tasks on the core's pool (the
// copy itself is the main thread's), the document dialog through
// `pick_documents`.
void handle_tray_menu_event(Core& core, std::string_view id, const TrayActions& actions);

}  // namespace tessaro
