// The shell's tray: the indicator made at the first view, with its icons
// written into a private theme folder, and clicks handed to the loop. From
// the first view on it also follows whether a tray host is there (the owner
// of the watcher's name on the session bus), told by the bus, not polled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // `on_host_change` runs on the main thread from the loop when host()
  // changed.
  ShellTray(Post post, std::function<void(const std::string& id)> on_click, std::function<void()> on_host_change);
  ~ShellTray();
  ShellTray(const ShellTray&) = delete;
  ShellTray& operator=(const ShellTray&) = delete;

  // Main thread.
  void show(const TrayView& view);
  // Any thread: whether a tray host is there; none before the first view.
  [[nodiscard]] std::optional<bool> host() const;

  // Main thread, from the bus's name watch.
  void host_seen(bool present);

 private:
  Post post_;
  std::function<void(const std::string&)> on_click_;
  std::function<void()> on_host_change_;
  std::unique_ptr<TrayIndicator> indicator_;
  std::optional<TrayView> shown_;  // the view the indicator shows
  unsigned host_watch_ = 0;
  mutable std::mutex m_;
  std::optional<bool> host_;
};

}  // namespace tessaro::gtk
