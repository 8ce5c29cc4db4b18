#include "gtk/shell_tray.hpp"

#include <gio/gio.h>

#include <utility>

#include "core/log.hpp"
#include "gtk/tray_icons.hpp"
#include "gtk/tray_indicator.hpp"
#include "platform/paths.hpp"

namespace tessaro::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<ShellTray*>(data)->host_seen(true);
}

void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<ShellTray*>(data)->host_seen(false);
}

}  // namespace

ShellTray::ShellTray(Post post, std::function<void(const std::string& id)> on_click,
                     std::function<void()> on_host_change)
    : post_(std::move(post)), on_click_(std::move(on_click)), on_host_change_(std::move(on_host_change)) {}

ShellTray::~ShellTray() {
  if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
}

std::optional<bool> ShellTray::host() const {
  std::lock_guard g(m_);
  return host_;
}

void ShellTray::host_seen(bool present) {
  bool known = false;
  {
    std::lock_guard g(m_);
    if (host_ == present) return;
    known = host_.has_value();
    host_ = present;
  }
  // The first answer is the one show() logged already.
  if (known && present) log_info(log_target::kTray, "a tray host appeared: the tray is shown");
  if (known && !present) log_info(log_target::kTray, "the tray host is gone");
  if (on_host_change_) on_host_change_();
}

void ShellTray::show(const TrayView& view) {
  if (!indicator_) {
    // Without a host the item stays unseen, and registers when one comes
    // (a panel that starts after the program at login).
    const bool present = TrayIndicator::host_present();
    if (!present) {
      log_warn(log_target::kTray, "no tray host (no StatusNotifierWatcher on the session bus): running without a tray");
    }
    // Told from the loop: the view being shown may come from a state that
    // is being published right now.
    post_([this, present] { host_seen(present); });
    host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_host_appeared,
                                   &on_host_vanished, this, nullptr);
    std::string theme;
    if (auto icons = write_tray_icons(runtime_dir() / "tray-icons")) {
      theme = icons->string();
    } else {
      log_warn(log_target::kTray, "tray icons not written, the desktop's own are used: {}", icons.error().detail);
    }
    indicator_ = std::make_unique<TrayIndicator>(
        std::move(theme), [this](const std::string& id) { post_([this, id] { on_click_(id); }); });
  }
  // A state published without a change gives the same view again: applying
  // it would still send the indicator's title and every label anew.
  if (shown_ && *shown_ == view) return;
  indicator_->apply(view);
  shown_ = view;
}

}  // namespace tessaro::gtk
