// The shell without a display: records what the core asked of it so tests
// can check it, and runs posted closures on its own main-thread loop (the
// thread that calls run_main_loop). Windows are only recorded.
#pragma once

#include <condition_variable>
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
  // What tests look at. The program without a display sends its events to
  // no page, so it keeps none: a run of weeks would otherwise hold every
  // state it ever published.
  enum class Events { Kept, Dropped };

  explicit HeadlessShell(Events events = Events::Kept) : keep_events_(events == Events::Kept) {}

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

  // Windows shown so far, by label, in order.
  [[nodiscard]] std::vector<std::string> windows_shown() const;

  // Runs the closures posted so far on the calling thread; returns how many ran.
  int run_posted();

 protected:
  void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) override;
  void post_impl(std::function<void()> task) override;
  bool notify_impl(const std::string& title, const std::string& body) override;
  void show_window_impl(std::string_view label, std::string_view page) override;
  [[nodiscard]] bool window_exists_impl(std::string_view label) const override;
  int run_main_loop_impl() override;
  void exit_impl(int code) override;

 private:
  const bool keep_events_;
  mutable std::mutex m_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> posted_;
  std::vector<Notification> notifications_;
  bool refuse_notifications_ = false;
  std::vector<std::string> windows_shown_;
  std::condition_variable wake_;
  std::optional<int> exit_code_;
};

}  // namespace tessaro
