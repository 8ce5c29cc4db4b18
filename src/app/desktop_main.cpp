// Entry of the desktop module, which the executable loads for every command
// line that is not a worker mode. With a display the program runs on the
// GTK shell; without one (gtk_init_check fails) on the headless shell.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "build_config.hpp"
#include "gtk/gtk_shell.hpp"
#include "headless/headless_shell.hpp"
#include "shell/window/asset_table.hpp"

#ifdef TESSARO_WINDOW_TEST
namespace tessaro {
// The window test's pages (tests/fixtures/pages), in the test's module only.
std::span<const AssetEntry> window_test_assets();
}  // namespace tessaro
#endif

namespace {

tessaro::GtkShellOptions gtk_options() {
  tessaro::GtkShellOptions options;
#ifndef NDEBUG
  options.developer_extras = true;
#endif
#ifdef TESSARO_WINDOW_TEST
  // The test names the folder of its pages that stands in for the main page.
  options.pages.push_back(tessaro::window_test_assets());
  if (const char* folder = std::getenv("TESSARO_TEST_PAGES")) options.page_overlay = std::string("/") + folder;
  options.console_to_stdout = true;
  options.on_first_frame = [](std::string_view label) {
    std::printf("FIRST-FRAME %.*s\n", static_cast<int>(label.size()), label.data());
    std::fflush(stdout);
  };
#endif
  options.pages.push_back(tessaro::ui_assets());
  return options;
}

}  // namespace

// The executable's version mode: what this module was built as.
extern "C" __attribute__((visibility("default"))) const char* tessaro_desktop_version() {
  return tessaro::build::VERSION;
}

extern "C" __attribute__((visibility("default"))) int tessaro_desktop_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (std::unique_ptr<tessaro::Shell> shell = tessaro::make_gtk_shell(argc, argv, gtk_options())) {
    return tessaro::run_desktop(args, *shell);
  }
  static tessaro::HeadlessShell headless(tessaro::HeadlessShell::Events::Dropped);
  return tessaro::run_desktop(args, headless);
}
