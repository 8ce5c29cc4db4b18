// The GLib main loop of the main thread and the closures other threads post
// to it: one idle source drains the queue in order, and once the loop has
// ended nothing more is taken (a closure posted then is freed at once,
// never run).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

typedef struct _GMainLoop GMainLoop;  // NOLINT(modernize-use-using): the C library's own spelling

namespace tessaro::gtk {

class MainLoop {
 public:
  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Any thread.
  void post(std::function<void()> task);
  // Main thread: runs until `exit`; returns its code. Closures left in the
  // queue are freed here.
  int run();
  // Any thread: false when the loop has ended already.
  bool exit(int code);
  // Any thread: ends the loop with 0 and keeps the first executable asked
  // for (the desktop program replaces the process after the loop).
  void restart(std::string executable);

 private:
  static int run_queue(void* data);
  [[nodiscard]] bool quit_requested() const;

  mutable std::mutex m_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  std::optional<std::string> restart_;
};

}  // namespace tessaro::gtk
