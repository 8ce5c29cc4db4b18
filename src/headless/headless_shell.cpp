/*
 * Plays the desktop shell without a display: requests are recorded in memory under one mutex, and
 * answers come from what was set beforehand. Posted closures wait in posted_, which run_posted
 * drains a batch at a time and run_main_loop_impl works off one by one until an exit code is set.
 * The getters return copies, so a caller can read them while other threads go on recording.
 * Handlers, dialog answers and posted closures run with the lock released, since they may call
 * back into the shell.
 */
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
    // Closures posted while the batch runs wait for the next call, so one that posts itself again
    // cannot keep this call going. With three waiting, one of which posts a fourth, the result is
    // 3 and the fourth stays queued.
    batch.swap(posted_);
  }
  for (auto& task : batch) task();
  return static_cast<int>(batch.size());
}

void HeadlessShell::emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) {
  // With keep_events_ off the event is dropped, so the list does not grow for as long as the
  // program runs.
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

std::optional<std::string> HeadlessShell::create_window_impl(const WindowSpec& spec) {
  {
    std::lock_guard g(m_);
    // The set failure wins over the label check, leaves no entry in windows_shown_ and is not used
    // up: it holds until fail_create_window changes it.
    if (create_failure_) return create_failure_;
    if (windows_.count(spec.label) != 0) return "a window " + spec.label + " is open already";
    // A history of requests, not of what is visible: the window starts hidden, and closing it
    // leaves the entry. Opening, closing and reopening one label lists it twice.
    windows_shown_.push_back(spec.label);
    windows_.emplace(spec.label, Window{spec, false, 0});
  }
  // Without a display this line is the only trace of the request.
  log_info(log_target::kLib, "window {} requested, no display to show it on", spec.label);
  return std::nullopt;
}

bool HeadlessShell::window_exists_impl(std::string_view label) const {
  std::lock_guard g(m_);
  return windows_.find(label) != windows_.end();
}

std::optional<bool> HeadlessShell::window_visible_impl(std::string_view label) const {
  std::lock_guard g(m_);
  const auto found = windows_.find(label);
  // An unknown label and a scripted failure give the same empty answer.
  if (found == windows_.end() || visibility_fails_) return std::nullopt;
  return found->second.visible;
}

bool HeadlessShell::show_window_impl(std::string_view label) {
  std::lock_guard g(m_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  found->second.visible = true;
  return true;
}

bool HeadlessShell::focus_window_impl(std::string_view label) {
  std::lock_guard g(m_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  // Focusing a hidden window makes it visible as well.
  found->second.visible = true;
  ++found->second.focused;
  return true;
}

bool HeadlessShell::unminimise_window_impl(std::string_view label) {
  std::lock_guard g(m_);
  // No minimised state is kept, so the answer only tells whether the window exists.
  return windows_.find(label) != windows_.end();
}

bool HeadlessShell::close_window_impl(std::string_view label) {
  {
    std::lock_guard g(m_);
    const auto found = windows_.find(label);
    if (found == windows_.end()) return false;
    windows_.erase(found);
  }
  // The record is gone and the lock released by now, so the handler finds the label unknown and
  // may open it again.
  if (window_event_handler()) window_event_handler()(label, WindowEvent::Destroyed);
  return true;
}

std::optional<WindowSpec> HeadlessShell::window_spec(std::string_view label) const {
  std::lock_guard g(m_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second.spec;
}

int HeadlessShell::focus_count(std::string_view label) const {
  std::lock_guard g(m_);
  const auto found = windows_.find(label);
  // Zero stands for an unknown window as well as one never focused. The count goes with the record
  // when the window closes.
  return found == windows_.end() ? 0 : found->second.focused;
}

void HeadlessShell::fail_create_window(std::optional<std::string> failure) {
  std::lock_guard g(m_);
  create_failure_ = std::move(failure);
}

void HeadlessShell::fail_visibility_question(bool fail) {
  std::lock_guard g(m_);
  visibility_fails_ = fail;
}

int HeadlessShell::run_main_loop_impl() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock g(m_);
      // The condition is tested before the first sleep too, so a closure or exit code that came
      // before the loop started is not missed.
      wake_.wait(g, [&] { return exit_code_.has_value() || !posted_.empty(); });
      // An exit code wins over waiting closures, which stay in the queue without being run. It is
      // not reset here, so running the loop again returns at once.
      if (exit_code_) return *exit_code_;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();  // no lock held: the closure may post again
  }
}

bool HeadlessShell::exit_impl(int code) {
  {
    std::lock_guard g(m_);
    // The first code stays: exit with 3 and then with 0 ends the loop with 3.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
  return true;
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
  std::lock_guard g(m_);
  return notifications_;
}

void HeadlessShell::refuse_notifications(bool refuse) {
  std::lock_guard g(m_);
  refuse_notifications_ = refuse;
}

std::optional<std::string> HeadlessShell::notify_impl(const std::string& title, const std::string& body) {
  std::lock_guard g(m_);
  // A refused notification is not recorded. With keep_events_ off an accepted one is not either,
  // though the caller still sees success.
  if (refuse_notifications_) return "the notification service refused the notification";
  if (keep_events_) notifications_.push_back(Notification{title, body});
  return std::nullopt;
}

void HeadlessShell::restart_impl(std::string executable) {
  {
    std::lock_guard g(m_);
    restart_ = std::move(executable);
    // A code set earlier is kept, whereas restart_ takes the latest executable.
    if (!exit_code_) exit_code_ = 0;
  }
  wake_.notify_all();
}

std::optional<std::string> HeadlessShell::restart_requested() const {
  std::lock_guard g(m_);
  return restart_;
}

void HeadlessShell::script_folder_answer(std::optional<std::string> folder) {
  std::lock_guard g(m_);
  folder_answers_.push_back(std::move(folder));
}

void HeadlessShell::script_files_answer(std::vector<std::string> files) {
  std::lock_guard g(m_);
  files_answers_.push_back(std::move(files));
}

std::vector<std::string> HeadlessShell::file_dialog_starts() const {
  std::lock_guard g(m_);
  return file_dialog_starts_;
}

void HeadlessShell::pick_folder_impl(std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard g(m_);
    if (hold_dialogs_) {
      // A held dialog is later answered with nothing, whatever was scripted, and takes no entry
      // from folder_answers_.
      held_dialogs_.emplace_back([done = std::move(done)] { done(std::nullopt); });
      return;
    }
    if (!folder_answers_.empty()) {
      answer = std::move(folder_answers_.front());
      folder_answers_.pop_front();
    }
  }
  // Runs before this method returns, on the caller's thread. Scripted answers are used in order,
  // one per dialog: with two folders scripted, a third dialog gets nothing.
  done(std::move(answer));
}

void HeadlessShell::hold_dialogs() {
  std::lock_guard g(m_);
  hold_dialogs_ = true;
}

void HeadlessShell::answer_held_dialogs() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard g(m_);
    // Switched off before the answers run, so a dialog opened by one of them is answered at once
    // and not held again.
    hold_dialogs_ = false;
    held.swap(held_dialogs_);
  }
  for (auto& answer : held) answer();  // no lock held: the answer may open another
}

void HeadlessShell::pick_pdf_files_impl(std::string start_folder, std::function<void(std::vector<std::string>)> done) {
  std::vector<std::string> answer;
  {
    std::lock_guard g(m_);
    // Noted before the hold is tested, so a held dialog's start folder is listed too.
    file_dialog_starts_.push_back(std::move(start_folder));
    if (hold_dialogs_) {
      held_dialogs_.emplace_back([done = std::move(done)] { done({}); });
      return;
    }
    if (!files_answers_.empty()) {
      answer = std::move(files_answers_.front());
      files_answers_.pop_front();
    }
  }
  done(std::move(answer));
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard g(m_);
  return opened_urls_;
}

void HeadlessShell::fail_open_url(std::optional<std::string> failure) {
  std::lock_guard g(m_);
  open_url_failure_ = std::move(failure);
}

std::optional<std::string> HeadlessShell::open_url_impl(const std::string& address) {
  std::lock_guard g(m_);
  // A failed address is not added to opened_urls_, and the failure stays set for the calls that
  // follow.
  if (open_url_failure_) return open_url_failure_;
  opened_urls_.push_back(address);
  return std::nullopt;
}

std::vector<std::string> HeadlessShell::copied_texts() const {
  std::lock_guard g(m_);
  return copied_;
}

void HeadlessShell::fail_copy(std::optional<std::string> failure) {
  std::lock_guard g(m_);
  copy_failure_ = std::move(failure);
}

std::optional<std::string> HeadlessShell::copy_text_impl(const std::string& text) {
  std::lock_guard g(m_);
  if (copy_failure_) return copy_failure_;
  copied_.push_back(text);
  return std::nullopt;
}

std::vector<TrayView> HeadlessShell::tray_views() const {
  std::lock_guard g(m_);
  return tray_views_;
}

void HeadlessShell::click_tray(const std::string& id) {
  // The id is not looked up in the last view, so one that is disabled or absent there still
  // reaches the handler.
  if (tray_handler()) tray_handler()(id);
}

void HeadlessShell::show_tray_impl(const TrayView& view) {
  std::lock_guard g(m_);
  // A run without a display refreshes the tray with every state it
  // publishes: it keeps the newest view only, not one per document.
  if (!keep_events_) tray_views_.clear();
  tray_views_.push_back(view);
}

}  // namespace tessaro
