// Entry of the desktop module, which the executable loads for every command
// line that is not a worker mode.
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "headless/headless_shell.hpp"

extern "C" __attribute__((visibility("default"))) int tessaro_desktop_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The window system joins here later; without it the program runs headless.
  static tessaro::HeadlessShell shell(tessaro::HeadlessShell::Events::Dropped);
  return tessaro::run_desktop(args, shell);
}
