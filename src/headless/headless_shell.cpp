#include "headless/headless_shell.hpp"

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
  std::lock_guard g(m_);
  events_.push_back(EmittedEvent{std::move(label), std::string(event), std::move(payload_json)});
}

void HeadlessShell::post_impl(std::function<void()> task) {
  std::lock_guard g(m_);
  posted_.push_back(std::move(task));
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
