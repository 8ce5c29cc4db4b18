// System notifications on a Linux desktop, through the session's
// notification server (libnotify).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tessaro {

class DesktopNotifier {
 public:
  explicit DesktopNotifier(std::string app_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Any thread. Hands the notification to the server; none when it took it,
  // else the server's (or the bus's) error text. The call waits only for the
  // server's answer to the hand-over, not for the bubble.
  [[nodiscard]] std::optional<std::string> show(const std::string& title, const std::string& body);

 private:
  std::string app_name_;
  // libnotify keeps global state; one hand-over at a time.
  std::mutex m_;
  bool initialised_ = false;
};

}  // namespace tessaro
