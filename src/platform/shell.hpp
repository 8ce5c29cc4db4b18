// What the core needs of the desktop. The GTK shell and the headless shell
// implement it; the core never sees a window system.
//
// Public methods are the same for every implementation and may be called
// from any thread; they never block on the main thread. Implementations
// override the protected *_impl hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// Window labels of the program's two windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDockWindow = "dock";

// One entry of the tray menu as the desktop draws it.
struct TrayMenuEntry {
  std::string id;  // what a click reports; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// The whole tray: the indicator's title (the desktop's stand-in for a
// tooltip), which icon, and the menu in order.
struct TrayView {
  std::string title;
  bool paused_icon = false;
  std::vector<TrayMenuEntry> entries;
};

// A call from a page: the calling window's label, the command, its
// arguments as JSON text, and the one-shot answer (refused: `text` is the
// refusal sentence; else `text` is the reply's JSON).
using PageAnswer = std::function<void(bool refused, std::string text)>;
using PageCallHandler =
    std::function<void(std::string label, std::string command, std::string args_json, PageAnswer answer)>;

// What the window system reports of a window (main thread).
enum class WindowEvent { Resized, Moved, FocusChanged, FileDrag, Destroyed };
using WindowEventHandler = std::function<void(std::string_view label, WindowEvent event)>;

class Shell {
 public:
  virtual ~Shell() = default;
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Sends `event` with its JSON payload to every page. Failures are ignored:
  // the change is already saved.
  void emit_all(std::string_view event, std::string payload_json) {
    emit_impl(std::nullopt, event, std::move(payload_json));
  }
  // Sends `event` to the window with `label` alone (no-op when it is not open).
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    emit_impl(std::string(label), event, std::move(payload_json));
  }
  // Runs `task` on the main thread later. A task that never runs is still
  // destroyed.
  void post_to_main(std::function<void()> task) { post_impl(std::move(task)); }
  // Hands one system notification to the notification service without
  // waiting for it; fails only when the service refuses it at once.
  [[nodiscard]] bool show_notification(const std::string& title, const std::string& body) {
    return notify_impl(title, body);
  }

  // Main thread only. Shows, unminimises and focuses the window `label`,
  // creating it with `page` when there is none.
  void show_window(std::string_view label, std::string_view page) { show_window_impl(label, page); }
  // Any thread. The window exists, shown or hidden.
  [[nodiscard]] bool window_exists(std::string_view label) const { return window_exists_impl(label); }

  // Dialogs. Any thread: the dialog is opened on the main thread (attached
  // to the main window when it exists) and `done` runs there exactly once,
  // also when the dialog cannot be shown (then as cancelled: none / empty).
  void pick_folder(std::function<void(std::optional<std::string> folder)> done) {
    pick_folder_impl(std::move(done));
  }
  // Several PDF files at once, starting in `start_folder` (empty: the
  // dialog's own choice).
  void pick_pdf_files(std::string start_folder, std::function<void(std::vector<std::string> files)> done) {
    pick_pdf_files_impl(std::move(start_folder), std::move(done));
  }

  // Any thread: opens `address` with the desktop's default handler (never
  // through a shell). None on success, else the failure's text for the log.
  [[nodiscard]] std::optional<std::string> open_url(const std::string& address) { return open_url_impl(address); }

  // Main thread: puts `text` on the clipboard. None on success, else the
  // failure's text.
  [[nodiscard]] std::optional<std::string> copy_text(const std::string& text) { return copy_text_impl(text); }

  // Main thread: shows the tray (building it on the first call) as `view`.
  // A desktop without a tray host takes the call and shows nothing.
  void show_tray(const TrayView& view) { show_tray_impl(view); }

  // Set once during start-up, before any window or tray exists; called on
  // the main thread.
  void set_page_call_handler(PageCallHandler handler) { page_call_handler_ = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) { window_event_handler_ = std::move(handler); }
  void set_tray_handler(std::function<void(std::string id)> handler) { tray_handler_ = std::move(handler); }

  // Main thread: runs posted closures (and the window system) until
  // exit_app; returns the exit code.
  int run_main_loop() { return run_main_loop_impl(); }
  // Any thread: ends the main loop with `code`.
  void exit_app(int code) { exit_impl(code); }
  // Any thread: ends the main loop with 0, after which the program runs
  // `executable` with no arguments in place of this process.
  void restart_app(std::string executable) { restart_impl(std::move(executable)); }

 protected:
  virtual void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) = 0;
  virtual void post_impl(std::function<void()> task) = 0;
  virtual bool notify_impl(const std::string& title, const std::string& body) = 0;
  // Shells without windows (tests) need not override these.
  virtual void show_window_impl(std::string_view, std::string_view) {}
  [[nodiscard]] virtual bool window_exists_impl(std::string_view) const { return false; }
  virtual int run_main_loop_impl() { return 0; }
  virtual void exit_impl(int) {}
  virtual void restart_impl(std::string) {}
  // Without a desktop: dialogs count as cancelled, nothing opens.
  virtual void pick_folder_impl(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }
  virtual void pick_pdf_files_impl(std::string, std::function<void(std::vector<std::string>)> done) { done({}); }
  virtual std::optional<std::string> open_url_impl(const std::string&) { return "no desktop to open it on"; }
  virtual std::optional<std::string> copy_text_impl(const std::string&) { return "no clipboard"; }
  virtual void show_tray_impl(const TrayView&) {}

  // For implementations: the handlers set during start-up (empty until then).
  [[nodiscard]] const PageCallHandler& page_call_handler() const { return page_call_handler_; }
  [[nodiscard]] const WindowEventHandler& window_event_handler() const { return window_event_handler_; }
  [[nodiscard]] const std::function<void(std::string)>& tray_handler() const { return tray_handler_; }

 private:
  PageCallHandler page_call_handler_;
  WindowEventHandler window_event_handler_;
  std::function<void(std::string)> tray_handler_;
};

}  // namespace tessaro
