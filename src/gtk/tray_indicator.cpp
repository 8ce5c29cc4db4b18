/*
 * Turns a TrayView into an indicator with a GTK menu and sends clicks back by entry id. The first
 * apply goes through build, which makes the menu with the fixed entries and then the indicator;
 * that call and each later one set the title, icon, labels and switches in place. Copy entries are
 * told apart by their id prefix and kept in a list of their own, rebuilt only when it differs from
 * the one last shown. The set of fixed entries is settled by the first view, since build alone
 * adds to it.
 */
#include "gtk/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace tessaro {

namespace {

constexpr const char* kIndicatorId = "pelora-tessaro";
constexpr const char* kNormalIcon = "pelora-tessaro-tray-symbolic";
constexpr const char* kPausedIcon = "pelora-tessaro-tray-paused-symbolic";
constexpr const char* kIdKey = "tessaro-id";
constexpr std::string_view kCopyPrefix = "copy:";

bool is_copy(const TrayMenuEntry& entry) { return entry.id.rfind(kCopyPrefix, 0) == 0; }

}  // namespace

TrayIndicator::TrayIndicator(std::string icon_theme_dir, ClickHandler on_click)
    : icon_theme_dir_(std::move(icon_theme_dir)), on_click_(std::move(on_click)) {}

TrayIndicator::~TrayIndicator() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  // The menu is owned by the indicator once set; our own reference goes.
  if (menu_ != nullptr) g_object_unref(menu_);
}

bool TrayIndicator::host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  // A null reply covers a bus error as well as the timeout, so both read as no host.
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

void TrayIndicator::on_activate(GtkWidget* widget, void* self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
  // The id is copied into a std::string for the call, so the text the handler sees stays valid
  // even if it runs apply and that destroys the item.
  if (id != nullptr && tray->on_click_) tray->on_click_(id);
}

GtkWidget* TrayIndicator::make_item(const TrayMenuEntry& entry) {
  if (entry.separator) {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_widget_show(sep);
    return sep;
  }
  // A plain label: GTK reads "_" as the mnemonic mark, "&" shows as written.
  GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
  // The item owns its copy of the id and g_free releases it with the item, so the entry need not
  // outlive this call.
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
  gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  g_signal_connect(item, "activate", G_CALLBACK(&TrayIndicator::on_activate), this);
  gtk_widget_show(item);
  return item;
}

void TrayIndicator::build(const TrayView& view) {
  menu_ = gtk_menu_new();
  // A new menu starts with a floating reference; sinking it makes it ours, and the destructor
  // gives it back.
  g_object_ref_sink(menu_);
  for (const TrayMenuEntry& entry : view.entries) {
    if (is_copy(entry)) continue;
    GtkWidget* widget = make_item(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    fixed_.push_back(Item{entry.separator ? std::string() : entry.id, widget});
  }
  indicator_ = app_indicator_new(kIndicatorId, kNormalIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon_theme_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_theme_dir_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Matches the kNormalIcon given above, so the first apply changes the icon only for a paused
  // view.
  paused_icon_ = false;
}

void TrayIndicator::apply(const TrayView& view) {
  if (indicator_ == nullptr) build(view);
  app_indicator_set_title(indicator_, view.title.c_str());
  if (paused_icon_ != view.paused_icon) {
    app_indicator_set_icon_full(indicator_, view.paused_icon ? kPausedIcon : kNormalIcon, view.title.c_str());
    paused_icon_ = view.paused_icon;
  }

  std::vector<std::pair<std::string, std::string>> wanted;
  for (const TrayMenuEntry& entry : view.entries) {
    if (is_copy(entry)) {
      wanted.emplace_back(entry.id, entry.label);
      continue;
    }
    if (entry.separator) continue;
    for (Item& item : fixed_) {
      if (item.id != entry.id) continue;
      gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), entry.label.c_str());
      gtk_widget_set_sensitive(item.widget, entry.enabled ? TRUE : FALSE);
    }
  }
  // The pairs are compared in sequence, so a new label under an old id or a new order counts as a
  // change too.
  if (wanted == shown_codes_) return;

  for (Item& item : copies_) gtk_widget_destroy(item.widget);
  copies_.clear();
  if (copy_separator_ != nullptr) {
    gtk_widget_destroy(copy_separator_);
    copy_separator_ = nullptr;
  }
  // Below the status line and its separator.
  int position = 2;
  // With two codes the items go in at 2 and 3 and the separator at 4, which pushes the remaining
  // fixed entries down. This counts on the view starting with two fixed entries.
  for (const auto& [id, label] : wanted) {
    GtkWidget* widget = make_item(TrayMenuEntry{id, label, true, false});
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), widget, position++);
    copies_.push_back(Item{id, widget});
  }
  // Without codes no separator is added, or it would stand right below the fixed one.
  if (!wanted.empty()) {
    copy_separator_ = make_item(TrayMenuEntry{{}, {}, false, true});
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), copy_separator_, position);
  }
  shown_codes_ = std::move(wanted);
}

}  // namespace tessaro
