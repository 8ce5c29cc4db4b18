// The main window: created hidden with the main page, shown when its page
// reports that it is ready (`show_window`) or, should the page be slow to
// paint, by a watchdog 1.5 seconds after creation; a warning follows at 15
// seconds when the page never reported. Its use (the page's `window_used`,
// and resizing, moving, focus and file drags) is noted in the core's
// window_used_at, which the updater's quiet-moment rule reads.
//
// The activation policy of macOS (a Dock icon while the window exists) has
// no counterpart here and is left out.
//
// Without a display the shell takes the request and keeps no window: there
// is nothing to paint, so no watchdog starts.
//
// Threads: show, focus and show_slow run on the main thread; callers
// elsewhere use show_on_main_thread. The counters are atomics. Each
// watchdog is a task on the core's task pool that sleeps on the core's
// clock; stop() wakes and ends them all. What this object posts to the main
// loop holds its lifeline, not its address: a closure that runs after the
// window object is gone does nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "runtime/lifeline.hpp"

namespace tessaro {

class Core;
class CommandTable;

inline constexpr const char* kMainPage = "index.html";
inline constexpr std::int64_t kSlowWindowMillis = 1'500;
inline constexpr std::int64_t kFirstFrameWarningMillis = 15'000;

// Label "main", the main page, the product name as title, 460 x 680
// (at least 400 x 560), the pages' paper colour behind it.
[[nodiscard]] WindowSpec main_window_spec();

class MainWindow {
 public:
  // The watchdogs sleep on `clock` (the core's in the program).
  MainWindow(Core& core, Clock& clock);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  // Refuses what it posted and has not run yet, and stops the watchdogs
  // (they end at their next look).
  ~MainWindow();

  // Main thread. Notes the use, then restores and focuses the window, or
  // creates it hidden and starts its watchdog.
  void show();
  // Main thread. Shows and focuses the window if it exists; failures are
  // dropped.
  void focus();
  // Any thread: show() on the main thread.
  void show_on_main_thread();
  // The `show_window` command: the newest window's page is ready; the
  // window is shown and focused on the main thread.
  void page_ready();
  // The watchdog's main-thread step: a hidden main window is shown.
  void show_slow();
  // The shell's window-event handler (main thread).
  void on_window_event(std::string_view label, WindowEvent event);

  // For shutdown: wakes every watchdog, which ends without another look.
  void stop();

  [[nodiscard]] std::uint64_t generation() const { return window_generation_.load(); }
  [[nodiscard]] std::uint64_t first_frame_generation() const { return first_frame_generation_.load(); }

 private:
  struct StopSignal {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
  };
  void watch_first_frame(std::uint64_t generation);
  void note_use();

  Core& core_;
  Clock& clock_;
  // Raised by one per main window created; a window's generation is the
  // raised value.
  std::atomic<std::uint64_t> window_generation_{0};
  // The generation current when a page last reported its first frame.
  std::atomic<std::uint64_t> first_frame_generation_{0};
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  Lifeline<MainWindow> life_{this};
};

// show_window, window_used and quit_app, all inline. `window` outlives the
// table.
void register_window_commands(CommandTable& table, MainWindow& window);

}  // namespace tessaro
