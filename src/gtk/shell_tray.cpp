#include "gtk/shell_tray.hpp"

#include <utility>

#include "core/log.hpp"
#include "gtk/tray_icons.hpp"
#include "gtk/tray_indicator.hpp"
#include "platform/paths.hpp"

namespace tessaro::gtk {

ShellTray::ShellTray(Post post, std::function<void(const std::string& id)> on_click)
    : post_(std::move(post)), on_click_(std::move(on_click)) {}

ShellTray::~ShellTray() = default;

void ShellTray::show(const TrayView& view) {
  if (!indicator_) {
    // Without a host the item stays unseen, and registers when one comes
    // (a panel that starts after the program at login).
    if (!TrayIndicator::host_present()) {
      log_warn(log_target::kTray, "no tray host (no StatusNotifierWatcher on the session bus): running without a tray");
    }
    std::string theme;
    if (auto icons = write_tray_icons(runtime_dir() / "tray-icons")) {
      theme = icons->string();
    } else {
      log_warn(log_target::kTray, "tray icons not written, the desktop's own are used: {}", icons.error().detail);
    }
    indicator_ = std::make_unique<TrayIndicator>(
        std::move(theme), [this](const std::string& id) { post_([this, id] { on_click_(id); }); });
  }
  indicator_->apply(view);
}

}  // namespace tessaro::gtk
