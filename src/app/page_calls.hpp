// The pages' door into the program: the shell's page-call handler, set
// before any window exists, and the command table behind it, built once
// the core exists. A call that comes before then is refused with the
// shell's text (no window exists before the core, so none does).
//
//   static PageCalls calls;
//   shell.set_page_call_handler(calls.handler());
//   ...setup_app...
//   calls.attach(app->core(), app_command_table(*app));
//
// Main thread: the handler and attach run there.
#pragma once

#include <memory>

#include "platform/shell.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {

class App;
class Core;

class PageCalls {
 public:
  // The handler hands each call to the dispatcher; `this` must outlive it.
  [[nodiscard]] PageCallHandler handler();
  void attach(Core& core, CommandTable table);

 private:
  Core* core_ = nullptr;
  std::unique_ptr<const CommandTable> table_;
};

// The one table of the program: build_command_table, then the dock's and
// the updater's commands and the window commands of the App's main window.
[[nodiscard]] CommandTable app_command_table(App& app);

}  // namespace tessaro
