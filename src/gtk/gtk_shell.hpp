// The Shell on the window system: a GLib main loop on the main thread,
// GTK 3 windows each holding a WebKitGTK view of one of our pages, served
// from the embedded asset table under the "tessaro" scheme with the
// content security policy, the page bridge, native file dialogs, the
// clipboard, the default browser, the tray (an AppIndicator item,
// gtk/tray_indicator.hpp) and notifications (libnotify,
// gtk/desktop_notifier.hpp).
//
// Only the desktop module links this; no GTK header shows here.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "shell/window/app_config.hpp"
#include "shell/window/asset_table.hpp"

namespace tessaro {

struct GtkShellOptions {
  // The program's built-in configuration, made once at start (the pages'
  // shell functions are granted from it).
  AppContext context;
  // Asset tables in lookup order; the program's pages last.
  std::vector<std::span<const AssetEntry>> pages;
  // A folder of `pages` looked up first for every path (the window test's
  // pages); empty for the program.
  std::string page_overlay;
  // The web inspector: debug builds only.
  bool developer_extras = false;
  // The pages' console lines on standard output (the window test reads them).
  bool console_to_stdout = false;
  // Called on the main thread when a window has painted its first frame
  // after it was shown (the window test measures the start with it).
  std::function<void(std::string_view label)> on_first_frame;
};

// The shell, or none when no display can be opened. Main thread, before
// any other GTK call; `argc`/`argv` may lose the options GTK takes.
[[nodiscard]] std::unique_ptr<Shell> make_gtk_shell(int& argc, char**& argv, GtkShellOptions options);

}  // namespace tessaro
