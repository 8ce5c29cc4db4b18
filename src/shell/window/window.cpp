/*
 * Opens the main window, brings it up when its page reports or a timer runs out, and registers the
 * page's commands for this. show() draws a new generation number, creates the window and starts
 * one pool task that sleeps on the clock and the shared stop signal. page_ready() copies the
 * newest number into the first-frame counter, which the task compares with its own before it
 * warns. Steps that touch the window from elsewhere are posted to the main thread with a lifeline
 * reference.
 */
#include "shell/window/window.hpp"

#include <cstdlib>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kWindowLog = "pelora_tessaro_lib::window";

}  // namespace

WindowSpec main_window_spec() {
  return WindowSpec{
      .label = std::string(kMainWindow),
      .page = kMainPage,
      .title = build::PRODUCT_NAME,
      .width = 460,
      .height = 680,
      .min_width = 400,
      .min_height = 560,
      .background = "#FBF9F6",
  };
}

MainWindow::MainWindow(Core& core, Clock& clock) : core_(core), clock_(clock) {}

// The lifeline ends before the tasks are woken, so a task or posted closure that runs from here on
// finds no object to work on.
MainWindow::~MainWindow() {
  life_.end();
  stop();
}

void MainWindow::stop() {
  {
    // The flag changes under the mutex the waits use; otherwise a task between its check of the
    // flag and its sleep could miss the wake-up.
    std::lock_guard g(stop_->m);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
}

void MainWindow::note_use() { core_.window_used_at().store(static_cast<std::uint64_t>(now_millis(core_))); }

void MainWindow::show() {
  note_use();
  Shell& shell = core_.shell();
  if (shell.window_exists(kMainWindow)) {
    (void)shell.unminimise_window(kMainWindow);
    focus();
    return;
  }
  // fetch_add returns the old value, so the first window is 1 and differs from the first-frame
  // counter's starting 0. A creation that fails still uses up its number.
  const std::uint64_t generation = window_generation_.fetch_add(1) + 1;
  if (auto failure = shell.create_window(main_window_spec())) {
    log_error(kWindowLog, "window could not be opened: {}", *failure);
    return;
  }
  // A shell without a display keeps no window: no page will paint, and
  // nobody could see it late.
  if (!shell.window_exists(kMainWindow)) return;
  watch_first_frame(generation);
}

void MainWindow::focus() {
  Shell& shell = core_.shell();
  if (!shell.window_exists(kMainWindow)) return;
  (void)shell.show_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
}

void MainWindow::show_on_main_thread() {
  core_.shell().post_to_main([life = life_.ref()] { (void)life.run([](MainWindow& w) { w.show(); }); });
}

void MainWindow::page_ready() {
  first_frame_generation_.store(window_generation_.load());
  // Posted although the dispatcher runs on the main thread: the reply goes
  // out first, and the window comes up from the loop.
  core_.shell().post_to_main([life = life_.ref()] { (void)life.run([](MainWindow& w) { w.focus(); }); });
}

void MainWindow::show_slow() {
  Shell& shell = core_.shell();
  if (!shell.window_exists(kMainWindow)) return;
  // When the shell cannot tell whether the window is visible, it is left as it is.
  const auto visible = shell.window_visible(kMainWindow);
  if (!visible || *visible) return;
  log_info(kWindowLog, "the page is slow to paint, window shown before it");
  focus();
}

void MainWindow::on_window_event(std::string_view label, WindowEvent event) {
  if (label == kDockWindow) return;
  switch (event) {
    case WindowEvent::Resized:
    case WindowEvent::Moved:
    case WindowEvent::FocusChanged:
    case WindowEvent::FileDrag: note_use(); return;
    case WindowEvent::Destroyed: return;
  }
}

void MainWindow::watch_first_frame(std::uint64_t generation) {
  Clock& clock = clock_;
  const Instant created = clock.now();
  // The task holds its own share of the signal because it may outlast the window object. Shell and
  // clock are held by reference and must outlive the task.
  auto stop = stop_;
  (void)core_.tasks().spawn([life = life_.ref(), &shell = core_.shell(), &clock, created, stop, generation] {
    {
      std::unique_lock lock(stop->m);
      if (clock.wait_until(lock, stop->cv, created + Millis(kSlowWindowMillis), [&] { return stop->stopped; })) {
        return;
      }
    }
    // The 1.5-second step looks at whatever main window there is then, of
    // this generation or a newer one.
    shell.post_to_main([life] { (void)life.run([](MainWindow& w) { w.show_slow(); }); });
    {
      std::unique_lock lock(stop->m);
      // Both deadlines count from `created`, so this second wait lasts about 13.5 seconds, not 15.
      if (clock.wait_until(lock, stop->cv, created + Millis(kFirstFrameWarningMillis), [&] { return stop->stopped; })) {
        return;
      }
    }
    (void)life.run([generation](MainWindow& w) {
      // If window 1 was closed and window 2 opened meanwhile, the counter is 2 and the task of
      // window 1 stays silent.
      if (w.window_generation_.load() == generation && w.core_.shell().window_exists(kMainWindow) &&
          w.first_frame_generation_.load() != generation) {
        log_warn(kWindowLog, "the page did not report its first frame");
      }
    });
  });
}

void register_window_commands(CommandTable& table, MainWindow& window) {
  MainWindow* w = &window;
  table.add({"show_window", RunOn::Inline, {}, [w](Core&, const CommandArgs&) {
               w->page_ready();
               return CommandOutcome::null_reply();
             }});
  table.add({"window_used", RunOn::Inline, {}, [](Core& core, const CommandArgs&) {
               core.window_used_at().store(static_cast<std::uint64_t>(now_millis(core)));
               return CommandOutcome::null_reply();
             }});
  table.add({"quit_app", RunOn::Inline, {}, [](Core& core, const CommandArgs&) {
               if (!core.shell().exit_app(0)) {
                 // _Exit ends the process without running destructors or exit handlers, so the
                 // line is logged before it.
                 log_error(log_target::kCommands, "quit: the shell did not take the exit request, ending now");
                 std::_Exit(0);
               }
               return CommandOutcome::null_reply();
             }});
}

}  // namespace tessaro
