#include "gtk/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include <utility>

namespace tessaro {

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  std::lock_guard g(m_);
  if (initialised_) notify_uninit();
}

std::optional<std::string> DesktopNotifier::show(const std::string& title, const std::string& body) {
  std::lock_guard g(m_);
  if (!initialised_) {
    if (notify_init(app_name_.c_str()) == FALSE) return "the notification library could not start";
    initialised_ = true;
  }
  NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(note, &error);
  std::optional<std::string> failure;
  if (shown == FALSE) {
    failure = error != nullptr && error->message != nullptr ? std::string(error->message)
                                                            : std::string("the notification server refused it");
  }
  g_clear_error(&error);
  g_object_unref(note);
  return failure;
}

}  // namespace tessaro
