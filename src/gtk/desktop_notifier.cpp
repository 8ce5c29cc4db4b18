#include "gtk/desktop_notifier.hpp"

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "gtk/glib_ref.hpp"

namespace tessaro {

// Shared with every call in flight: an answer may come after the notifier
// is gone (then it finds the cancellable cancelled and only lets go).
struct DesktopNotifier::Waiting {
  std::mutex m;
  std::size_t unanswered = 0;
  std::size_t limit = 0;
  GCancellable* cancellable = g_cancellable_new();
  ~Waiting() { g_object_unref(cancellable); }
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

void on_answer(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<DesktopNotifier::Waiting>> held(
      static_cast<std::shared_ptr<DesktopNotifier::Waiting>*>(data));
  DesktopNotifier::Waiting& waiting = **held;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  {
    std::lock_guard g(waiting.m);
    --waiting.unanswered;
  }
  if (error != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    log_warn(log_target::kLib, "the notification server did not take a notification: {}",
             gtk::error_text(error, "no answer"));
    return;
  }
  g_clear_error(&error);
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name, std::size_t max_unanswered)
    : app_name_(std::move(app_name)), waiting_(std::make_shared<Waiting>()) {
  waiting_->limit = max_unanswered;
}

DesktopNotifier::~DesktopNotifier() { g_cancellable_cancel(waiting_->cancellable); }

std::optional<std::string> DesktopNotifier::show(const std::string& title, const std::string& body) {
  if (g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr) == FALSE ||
      g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr) == FALSE) {
    return "the notification's text is not UTF-8";
  }
  GError* error = nullptr;
  // GLib keeps one session bus connection per process; after the first call
  // this only takes a reference.
  gtk::GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus.get() == nullptr) return "no session bus: " + gtk::error_text(error, "not reachable");
  {
    std::lock_guard g(waiting_->m);
    if (waiting_->unanswered >= waiting_->limit) {
      return "the notification server has not answered the last " + std::to_string(waiting_->limit) + " notifications";
    }
    ++waiting_->unanswered;
  }
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
  // expire_timeout): no icon, action or hint; the server's own timeout.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args =
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0U, "", title.c_str(), body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus.get(), kServer, kServerPath, kServer, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, waiting_->cancellable, &on_answer,
                         new std::shared_ptr<Waiting>(waiting_));
  return std::nullopt;
}

}  // namespace tessaro
