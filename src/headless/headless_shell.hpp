// The shell without a display: records what the core asked of it so tests
// can check it, and runs posted closures on its own main-thread loop.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace tessaro {

struct EmittedEvent {
  std::optional<std::string> window;  // none: sent to every page
  std::string name;
  std::string payload;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell() = default;

  [[nodiscard]] std::vector<EmittedEvent> events() const;
  [[nodiscard]] std::vector<EmittedEvent> events_named(std::string_view name) const;
  void clear_events();

  struct Notification {
    std::string title;
    std::string body;
  };
  [[nodiscard]] std::vector<Notification> notifications() const;
  // Makes the next notifications fail (a refusing notification service).
  void refuse_notifications(bool refuse);

  // Runs the closures posted so far on the calling thread; returns how many ran.
  int run_posted();

 protected:
  void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) override;
  void post_impl(std::function<void()> task) override;
  bool notify_impl(const std::string& title, const std::string& body) override;

 private:
  mutable std::mutex m_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> posted_;
  std::vector<Notification> notifications_;
  bool refuse_notifications_ = false;
};

}  // namespace tessaro
