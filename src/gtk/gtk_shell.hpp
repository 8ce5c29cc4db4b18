// The Shell on the window system. Each job has its file in gtk/:
//   main_loop        the GLib main loop and the closures posted to it
//   web_windows      GTK 3 windows each holding a WebKitGTK view
//   page_scheme      our pages under the "tessaro" scheme, with the content
//                    security policy, and the views kept to them
//   page_channel     the page bridge: messages in, events out
//   file_drag        files dragged from the desktop onto a window
//   file_dialogs     the native folder and PDF dialogs
//   desktop_handoff  the clipboard and the default browser
//   shell_tray       the tray (an AppIndicator item, tray_indicator)
//   desktop_notifier notifications
//   window_icon      the program's icon on every window
// gtk_shell.cpp only hands each Shell call to its part.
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
