// What the core needs of the desktop. The GTK shell and the headless shell
// implement it; the core never sees a window system.
//
// Public methods are the same for every implementation and may be called
// from any thread; they never block on the main thread. Implementations
// override the protected *_impl hooks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
  bool operator==(const TrayMenuEntry&) const = default;
};

// The whole tray: the indicator's title (the desktop's stand-in for a
// tooltip), which icon, and the menu in order.
struct TrayView {
  std::string title;
  bool paused_icon = false;
  std::vector<TrayMenuEntry> entries;
  bool operator==(const TrayView&) const = default;
};

// A call from a page: the calling window's label, the command, its
// arguments as JSON text, and the one-shot answer (refused: `text` is the
// refusal sentence; else `text` is the reply's JSON).
using PageAnswer = std::function<void(bool refused, std::string text)>;
using PageCallHandler =
    std::function<void(std::string label, std::string command, std::string args_json, PageAnswer answer)>;

// A window to create: its label, the page it shows (a path of the embedded
// pages, "index.html"), title, inner size and minimum size in logical
// pixels, and the colour of the window and its page view before the page
// paints ("#RRGGBB"). Windows open centred on the screen.
struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string background;
};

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
  // None when it was handed over, else the service's error text.
  [[nodiscard]] std::optional<std::string> show_notification(const std::string& title, const std::string& body) {
    return notify_impl(title, body);
  }

  // Windows. Main thread only, except window_exists. A window is named by
  // its label; every call on a label that names no window does nothing and
  // answers false (or none).
  //
  // Creates the window of `spec`, hidden, showing its page. None on success,
  // else the failure's text for the log. A label already open fails.
  [[nodiscard]] std::optional<std::string> create_window(const WindowSpec& spec) { return create_window_impl(spec); }
  // Any thread. The window exists, shown or hidden.
  [[nodiscard]] bool window_exists(std::string_view label) const { return window_exists_impl(label); }
  // Whether the window is shown; none when there is no such window or the
  // window system cannot tell.
  [[nodiscard]] std::optional<bool> window_visible(std::string_view label) const { return window_visible_impl(label); }
  // Makes the window visible (it may stay behind others).
  bool show_window(std::string_view label) { return show_window_impl(label); }
  // Raises the window and gives it the keyboard focus.
  bool focus_window(std::string_view label) { return focus_window_impl(label); }
  // Restores a minimised window (a window that is not minimised: true).
  bool unminimise_window(std::string_view label) { return unminimise_window_impl(label); }
  // Closes and destroys the window; its Destroyed event follows.
  bool close_window(std::string_view label) { return close_window_impl(label); }

  // Dialogs. Any thread: the dialog is opened on the main thread (attached
  // to the main window when it exists) and `done` runs there exactly once,
  // also when the dialog cannot be shown (then as cancelled: none / empty).
  // `title` is the dialog's title, as the caller words it.
  void pick_folder(std::string title, std::function<void(std::optional<std::string> folder)> done) {
    pick_folder_impl(std::move(title), counted(std::move(done)));
  }
  // Several PDF files at once, starting in `start_folder` (empty: the
  // dialog's own choice).
  void pick_pdf_files(std::string title, std::string start_folder,
                      std::function<void(std::vector<std::string> files)> done) {
    pick_pdf_files_impl(std::move(title), std::move(start_folder), counted(std::move(done)));
  }
  // Any thread: dialogs asked for whose answer has not come yet. Someone
  // choosing files is using the program, whatever the window's events say.
  [[nodiscard]] int open_dialogs() const { return open_dialogs_->load(); }

  // Any thread: opens `address` with the desktop's default handler (never
  // through a shell). None on success, else the failure's text for the log.
  [[nodiscard]] std::optional<std::string> open_url(const std::string& address) { return open_url_impl(address); }

  // Main thread: puts `text` on the clipboard. None on success, else the
  // failure's text.
  [[nodiscard]] std::optional<std::string> copy_text(const std::string& text) { return copy_text_impl(text); }

  // Main thread: shows the tray (building it on the first call) as `view`.
  // A desktop without a tray host takes the call and shows nothing.
  void show_tray(const TrayView& view) { show_tray_impl(view); }
  // Any thread: whether the desktop has a tray host that shows the tray.
  // None while the shell cannot tell (no desktop, or the tray not shown
  // yet). Its changes are reported to the tray host handler.
  [[nodiscard]] std::optional<bool> tray_host() const { return tray_host_impl(); }

  // Set once during start-up, before any window or tray exists; called on
  // the main thread.
  void set_page_call_handler(PageCallHandler handler) { page_call_handler_ = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) { window_event_handler_ = std::move(handler); }
  void set_tray_handler(std::function<void(std::string id)> handler) { tray_handler_ = std::move(handler); }
  // Called on the main thread when tray_host's answer changed.
  void set_tray_host_handler(std::function<void()> handler) { tray_host_handler_ = std::move(handler); }

  // Main thread: runs posted closures (and the window system) until
  // exit_app; returns the exit code.
  int run_main_loop() {
    const int code = run_main_loop_impl();
    std::lock_guard g(ending_m_);
    loop_ended_ = true;
    return code;
  }
  // Any thread: ends the main loop with `code`. False when the shell could
  // not take the request (its loop is gone); the caller then ends the
  // process itself.
  bool exit_app(int code) {
    std::lock_guard g(ending_m_);
    const bool taken = exit_impl(code);
    if (taken) exit_taken_ = true;
    return taken;
  }
  // Any thread: ends the main loop with 0, after which the program runs
  // `executable` with no arguments in place of this process. False, and
  // nothing asked of the implementation, when an exit was taken first or
  // the main loop has already ended: the quit wins.
  [[nodiscard]] bool restart_app(std::string executable) {
    std::lock_guard g(ending_m_);
    if (exit_taken_ || loop_ended_) return false;
    restart_impl(std::move(executable));
    return true;
  }

 protected:
  virtual void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) = 0;
  virtual void post_impl(std::function<void()> task) = 0;
  virtual std::optional<std::string> notify_impl(const std::string& title, const std::string& body) = 0;
  // Shells without windows need not override these: nothing opens.
  virtual std::optional<std::string> create_window_impl(const WindowSpec&) { return "no window system"; }
  [[nodiscard]] virtual bool window_exists_impl(std::string_view) const { return false; }
  [[nodiscard]] virtual std::optional<bool> window_visible_impl(std::string_view) const { return std::nullopt; }
  virtual bool show_window_impl(std::string_view) { return false; }
  virtual bool focus_window_impl(std::string_view) { return false; }
  virtual bool unminimise_window_impl(std::string_view) { return false; }
  virtual bool close_window_impl(std::string_view) { return false; }
  virtual int run_main_loop_impl() { return 0; }
  virtual bool exit_impl(int) { return false; }
  virtual void restart_impl(std::string) {}
  // Without a desktop: dialogs count as cancelled, nothing opens.
  virtual void pick_folder_impl(std::string, std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
  virtual void pick_pdf_files_impl(std::string, std::string, std::function<void(std::vector<std::string>)> done) {
    done({});
  }
  virtual std::optional<std::string> open_url_impl(const std::string&) { return "no desktop to open it on"; }
  virtual std::optional<std::string> copy_text_impl(const std::string&) { return "no clipboard"; }
  virtual void show_tray_impl(const TrayView&) {}
  [[nodiscard]] virtual std::optional<bool> tray_host_impl() const { return std::nullopt; }

  // For implementations: the handlers set during start-up (empty until then).
  [[nodiscard]] const PageCallHandler& page_call_handler() const { return page_call_handler_; }
  [[nodiscard]] const WindowEventHandler& window_event_handler() const { return window_event_handler_; }
  [[nodiscard]] const std::function<void(std::string)>& tray_handler() const { return tray_handler_; }
  [[nodiscard]] const std::function<void()>& tray_host_handler() const { return tray_host_handler_; }

 private:
  // One open dialog in the count until its answer runs or the answer is
  // dropped unrun, whichever comes first.
  class DialogTicket {
   public:
    explicit DialogTicket(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { count_->fetch_add(1); }
    DialogTicket(const DialogTicket&) = delete;
    DialogTicket& operator=(const DialogTicket&) = delete;
    ~DialogTicket() { release(); }
    void release() {
      if (!released_.exchange(true)) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<int>> count_;
    std::atomic<bool> released_{false};
  };

  template <typename Answer>
  std::function<void(Answer)> counted(std::function<void(Answer)> done) {
    auto ticket = std::make_shared<DialogTicket>(open_dialogs_);
    return [ticket, done = std::move(done)](Answer answer) {
      ticket->release();
      done(std::move(answer));
    };
  }

  // Shared with the wrapped answers, which a shell may keep past itself.
  std::shared_ptr<std::atomic<int>> open_dialogs_ = std::make_shared<std::atomic<int>>(0);
  std::mutex ending_m_;  // guards the two flags; held only around exit_impl and restart_impl
  bool exit_taken_ = false;
  bool loop_ended_ = false;
  PageCallHandler page_call_handler_;
  WindowEventHandler window_event_handler_;
  std::function<void(std::string)> tray_handler_;
  std::function<void()> tray_host_handler_;
};

}  // namespace tessaro
