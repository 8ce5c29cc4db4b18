// The tray on a Linux desktop: a StatusNotifierItem (libayatana-appindicator)
// with a GTK menu that the desktop's tray host shows. It draws a TrayView and
// reports clicks by entry id.
//
// Main thread only. The menu is changed in place: the fixed entries get new
// texts and switches, and the copy items are removed and inserted again only
// when the list of codes changed, so a host that keeps the menu open does not
// see it rebuilt on every announcement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

typedef struct _AppIndicator AppIndicator;  // NOLINT(modernize-use-using): the C library's own spelling
typedef struct _GtkWidget GtkWidget;        // NOLINT(modernize-use-using)

namespace tessaro {

class TrayIndicator {
 public:
  using ClickHandler = std::function<void(const std::string& id)>;

  // `icon_theme_dir` holds hicolor/scalable/status/<name>-symbolic.svg
  // (empty: the icons are looked up in the desktop's themes only).
  // `on_click` runs on the main thread, from the menu's "activate".
  TrayIndicator(std::string icon_theme_dir, ClickHandler on_click);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // Builds the indicator on the first call, then brings it up to `view`.
  // The indicator is made also without a tray host: it registers when a
  // host comes (a panel that starts after the program at login).
  void apply(const TrayView& view);

  // Whether a tray host takes the item (a StatusNotifierWatcher owns its
  // name on the session bus). Asks the bus, waiting at most two seconds.
  [[nodiscard]] static bool host_present();

 private:
  struct Item {
    std::string id;
    GtkWidget* widget = nullptr;
  };
  void build(const TrayView& view);
  GtkWidget* make_item(const TrayMenuEntry& entry);
  static void on_activate(GtkWidget* widget, void* self);

  std::string icon_theme_dir_;
  ClickHandler on_click_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<Item> fixed_;   // every entry but the copy items, in menu order
  std::vector<Item> copies_;  // the copy items now shown
  GtkWidget* copy_separator_ = nullptr;
  std::vector<std::pair<std::string, std::string>> shown_codes_;  // (id, label)
  std::optional<bool> paused_icon_;
};

}  // namespace tessaro
