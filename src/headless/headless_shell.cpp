#include "headless/headless_shell.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tessaro {

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard g(m_);
  return events_;
}

std::vector<EmittedEvent> HeadlessShell::events_named(std::string_view name) const {
  std::lock_guard g(m_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard g(m_);
  events_.clear();
}

int HeadlessShell::run_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard g(m_);
    batch.swap(posted_);
  }
  for (auto& task : batch) task();
  return static_cast<int>(batch.size());
}

void HeadlessShell::emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) {
  if (!keep_events_) return;
  std::lock_guard g(m_);
  events_.push_back(EmittedEvent{std::move(label), std::string(event), std::move(payload_json)});
}

void HeadlessShell::post_impl(std::function<void()> task) {
  {
    std::lock_guard g(m_);
    posted_.push_back(std::move(task));
  }
  wake_.notify_all();
}

std::vector<std::string> HeadlessShell::windows_shown() const {
  std::lock_guard g(m_);
  return windows_shown_;
}

void HeadlessShell::show_window_impl(std::string_view label, std::string_view) {
  {
    std::lock_guard g(m_);
    windows_shown_.emplace_back(label);
  }
  // Without a display this line is the only trace of the request.
  log_info(log_target::kLib, "window {} requested, no display to show it on", label);
}

bool HeadlessShell::window_exists_impl(std::string_view label) const {
  std::lock_guard g(m_);
  return std::find(windows_shown_.begin(), windows_shown_.end(), label) != windows_shown_.end();
}

int HeadlessShell::run_main_loop_impl() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock g(m_);
      wake_.wait(g, [&] { return exit_code_.has_value() || !posted_.empty(); });
      if (exit_code_) return *exit_code_;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();  // no lock held: the closure may post again
  }
}

void HeadlessShell::exit_impl(int code) {
  {
    std::lock_guard g(m_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
  std::lock_guard g(m_);
  return notifications_;
}

void HeadlessShell::refuse_notifications(bool refuse) {
  std::lock_guard g(m_);
  refuse_notifications_ = refuse;
}

bool HeadlessShell::notify_impl(const std::string& title, const std::string& body) {
  std::lock_guard g(m_);
  if (refuse_notifications_) return false;
  notifications_.push_back(Notification{title, body});
  return true;
}

}  // namespace tessaro
