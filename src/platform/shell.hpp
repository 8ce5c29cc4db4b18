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

namespace tessaro {

// Window labels of the program's two windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDockWindow = "dock";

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

  // Main thread: runs posted closures (and the window system) until
  // exit_app; returns the exit code.
  int run_main_loop() { return run_main_loop_impl(); }
  // Any thread: ends the main loop with `code`.
  void exit_app(int code) { exit_impl(code); }

 protected:
  virtual void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) = 0;
  virtual void post_impl(std::function<void()> task) = 0;
  virtual bool notify_impl(const std::string& title, const std::string& body) = 0;
  // Shells without windows (tests) need not override these.
  virtual void show_window_impl(std::string_view, std::string_view) {}
  [[nodiscard]] virtual bool window_exists_impl(std::string_view) const { return false; }
  virtual int run_main_loop_impl() { return 0; }
  virtual void exit_impl(int) {}
};

}  // namespace tessaro
