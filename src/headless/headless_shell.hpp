// The shell without a display: records what the core asked of it so tests
// can check it, and runs posted closures on its own main-thread loop (the
// thread that calls run_main_loop). Windows are only recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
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
  // no page, so it keeps none, nor its notifications, and of the tray views
  // only the newest: a run of weeks would otherwise hold every state it
  // ever published.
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

  // Windows created so far, by label, in order (a window closed and made
  // again counts twice), and what the latest one of a label was made with.
  [[nodiscard]] std::vector<std::string> windows_shown() const;
  [[nodiscard]] std::optional<WindowSpec> window_spec(std::string_view label) const;
  // How often a window was focused; a window's focus makes it visible.
  [[nodiscard]] int focus_count(std::string_view label) const;
  // Makes the next create_window fail with `failure` (none: succeed).
  void fail_create_window(std::optional<std::string> failure);
  // The window system cannot tell whether a window is visible.
  void fail_visibility_question(bool fail);

  // Runs the closures posted so far on the calling thread; returns how many ran.
  int run_posted();

  // Dialogs answer from scripted answers, oldest first; with none left they
  // count as cancelled. The answer is given at once on the calling thread.
  void script_folder_answer(std::optional<std::string> folder);
  void script_files_answer(std::vector<std::string> files);
  // While held, a file dialog stays open (its answer kept) until
  // answer_held_dialogs answers every kept one as cancelled.
  void hold_dialogs();
  void answer_held_dialogs();
  // Start folders the file dialogs were opened with, in order.
  [[nodiscard]] std::vector<std::string> file_dialog_starts() const;

  // Addresses handed to open_url, in order; a failure text makes the next
  // calls fail with it.
  [[nodiscard]] std::vector<std::string> opened_urls() const;
  void fail_open_url(std::optional<std::string> failure);

  // What was put on the clipboard, in order; a failure text refuses.
  [[nodiscard]] std::vector<std::string> copied_texts() const;
  void fail_copy(std::optional<std::string> failure);

  // Tray views shown, in order (Events::Dropped: the newest only).
  [[nodiscard]] std::vector<TrayView> tray_views() const;
  // Main thread: a click on the tray menu's entry `id`, as the desktop
  // reports it (nothing happens before the tray handler is set).
  void click_tray(const std::string& id);

  // The executable a restart was asked for (none when none was).
  [[nodiscard]] std::optional<std::string> restart_requested() const;

 protected:
  void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) override;
  void post_impl(std::function<void()> task) override;
  std::optional<std::string> notify_impl(const std::string& title, const std::string& body) override;
  std::optional<std::string> create_window_impl(const WindowSpec& spec) override;
  [[nodiscard]] bool window_exists_impl(std::string_view label) const override;
  [[nodiscard]] std::optional<bool> window_visible_impl(std::string_view label) const override;
  bool show_window_impl(std::string_view label) override;
  bool focus_window_impl(std::string_view label) override;
  bool unminimise_window_impl(std::string_view label) override;
  bool close_window_impl(std::string_view label) override;
  int run_main_loop_impl() override;
  bool exit_impl(int code) override;
  void restart_impl(std::string executable) override;
  void pick_folder_impl(std::function<void(std::optional<std::string>)> done) override;
  void pick_pdf_files_impl(std::string start_folder, std::function<void(std::vector<std::string>)> done) override;
  std::optional<std::string> open_url_impl(const std::string& address) override;
  std::optional<std::string> copy_text_impl(const std::string& text) override;
  void show_tray_impl(const TrayView& view) override;

 private:
  const bool keep_events_;
  mutable std::mutex m_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> posted_;
  std::vector<Notification> notifications_;
  bool refuse_notifications_ = false;
  struct Window {
    WindowSpec spec;
    bool visible = false;
    int focused = 0;
  };
  std::vector<std::string> windows_shown_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<std::string> create_failure_;
  bool visibility_fails_ = false;
  std::condition_variable wake_;
  std::optional<int> exit_code_;
  std::optional<std::string> restart_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::deque<std::vector<std::string>> files_answers_;
  std::vector<std::string> file_dialog_starts_;
  bool hold_dialogs_ = false;
  std::vector<std::function<void()>> held_dialogs_;
  std::vector<std::string> opened_urls_;
  std::optional<std::string> open_url_failure_;
  std::vector<std::string> copied_;
  std::optional<std::string> copy_failure_;
  std::vector<TrayView> tray_views_;
};

}  // namespace tessaro
