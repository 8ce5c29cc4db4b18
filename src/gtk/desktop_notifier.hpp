// System notifications on a Linux desktop: one Notify call to the session's
// notification server (org.freedesktop.Notifications) per notification,
// sent without waiting for its answer. A server that takes the name and
// never answers would otherwise hold the caller (the main window, an
// upload's permit) for the bus's whole timeout; here it holds only a slot
// of the bounded set of notifications still waiting for an answer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tessaro {

class DesktopNotifier {
 public:
  // Notifications handed over whose answer has not come; one more is
  // refused at once, so a server that never answers ties up no more.
  static constexpr std::size_t kMaxUnanswered = 8;

  explicit DesktopNotifier(std::string app_name, std::size_t max_unanswered = kMaxUnanswered);
  // Cancels the calls still waiting: their answers are no longer read.
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Any thread; never waits for the server. None when the notification was
  // handed to the bus, else why not (no session bus, too many unanswered).
  // A refusal the server answers later is logged, not returned. The answer
  // is read on the thread-default main context of the calling thread: the
  // main loop for the main thread and for the program's task threads.
  [[nodiscard]] std::optional<std::string> show(const std::string& title, const std::string& body);

  struct Waiting;

 private:
  std::string app_name_;
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace tessaro
