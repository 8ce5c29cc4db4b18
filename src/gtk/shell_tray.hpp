// The shell's tray: the indicator made at the first view, with its icons
// written into a private theme folder, and clicks handed to the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace tessaro {
class TrayIndicator;
}

namespace tessaro::gtk {

class ShellTray {
 public:
  // `on_click` runs on the main thread from the loop, never inside the
  // menu's signal: a click may end the loop or change the menu it came from.
  using Post = std::function<void(std::function<void()>)>;
  ShellTray(Post post, std::function<void(const std::string& id)> on_click);
  ~ShellTray();
  ShellTray(const ShellTray&) = delete;
  ShellTray& operator=(const ShellTray&) = delete;

  // Main thread.
  void show(const TrayView& view);

 private:
  Post post_;
  std::function<void(const std::string&)> on_click_;
  std::unique_ptr<TrayIndicator> indicator_;
};

}  // namespace tessaro::gtk
