// The main window on the headless shell, its watchdog on a clock of its own
// so that the test knows exactly who sleeps on it.
#include "shell/window/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/core.hpp"
#include "core/log.hpp"
#include "shell/commands/commands.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kSlowLine = "the page is slow to paint, window shown before it";
constexpr std::string_view kNoFrameLine = "the page did not report its first frame";

class MainWindowTest : public ::testing::Test {
 protected:
  // Runs before the members go: the watchdog tasks sleep on `clock`, so they are joined while it
  // still exists.
  ~MainWindowTest() override {
    window.stop();
    fx.core().tasks().shutdown();
  }

  HeadlessShell& shell() { return fx.shell; }
  // Moves the watchdogs' clock to `at` ms after the start, runs the `posts`
  // closures the watchdogs post to the main thread meanwhile and waits
  // until `sleeping` of them sleep again (the others ended).
  void advance_to(std::int64_t at, int sleeping, int posts = 0) {
    // `at` counts from the start and may not go back; from 300 to 1500 the clock moves by 1200.
    clock.advance(Millis(at - now_));
    now_ = at;
    // Real time, so that a watchdog that never posts or sleeps ends in the failed checks below and
    // not in an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int ran = 0;
    while ((ran < posts || clock.sleepers() != sleeping) && std::chrono::steady_clock::now() < deadline) {
      ran += shell().run_posted();
      std::this_thread::yield();
    }
    ASSERT_EQ(ran, posts);
    ASSERT_EQ(clock.sleepers(), sleeping);
  }
  // Past 15 s every watchdog ends: wait for their last look.
  void finish() {
    // No sleepers means only that the watchdogs woke; the shutdown then waits until they have
    // logged, so log checks belong after this call.
    advance_to(kFirstFrameWarningMillis + 1, 0);
    fx.core().tasks().shutdown();
  }
  // No answer from the shell counts as hidden, so false does not prove that a window exists.
  bool visible() { return shell().window_visible(kMainWindow).value_or(false); }
  void show_now() {
    // Counted from what sleeps already, as an older window's watchdog may still be there. Without
    // the wait below, the clock could move before the new watchdog has begun its sleep.
    const int before = clock.sleepers();
    window.show();
    clock.wait_for_sleepers(before + 1);
  }
  void page_calls(std::string_view command) {
    bool answered = false;
    dispatch_command(fx.core(), table, command, "{}", Responder([&](CommandOutcome o) {
                       answered = true;
                       EXPECT_FALSE(o.refused()) << o.text();
                       EXPECT_EQ(o.text(), "null");
                     }));
    EXPECT_TRUE(answered) << command << " is answered inline";
  }

  // The order matters: the window is built from the core and the clock, the table from the window,
  // and they go in reverse.
  test::CoreFixture fx;
  FakeClock clock;
  LogCapture log;
  MainWindow window{fx.core(), clock};
  CommandTable table = [this] {
    CommandTable t;
    register_window_commands(t, window);
    return t;
  }();
  std::int64_t now_ = 0;
};

TEST_F(MainWindowTest, IsCreatedHiddenWithTheMainPage) {
  show_now();
  const auto spec = shell().window_spec(kMainWindow);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->page, "index.html");
  EXPECT_EQ(spec->title, "Pelora Tessaro");
  EXPECT_EQ(std::make_pair(spec->width, spec->height), std::make_pair(460, 680));
  EXPECT_EQ(std::make_pair(spec->min_width, spec->min_height), std::make_pair(400, 560));
  EXPECT_EQ(spec->background, "#FBF9F6");
  EXPECT_FALSE(visible());
  EXPECT_EQ(window.generation(), 1u);
  // Stamped from the fixture's wall clock; advance_to moves the other clock, the one the watchdogs
  // sleep on.
  EXPECT_EQ(fx.core().window_used_at().load(), static_cast<std::uint64_t>(fx.clock.wall_millis()));
}

TEST_F(MainWindowTest, APageReadyAt300msShowsItThenAndNothingIsLogged) {
  show_now();
  advance_to(300, 1);
  page_calls("show_window");
  EXPECT_FALSE(visible()) << "shown from the loop, after the reply";
  EXPECT_EQ(shell().run_posted(), 1);
  EXPECT_TRUE(visible());
  // The watchdog posts its first step though the window is visible already; the step then finds
  // nothing to do.
  advance_to(kSlowWindowMillis, 1, 1);
  finish();
  EXPECT_FALSE(log.contains(LogLevel::Info, kSlowLine));
  EXPECT_FALSE(log.contains(LogLevel::Warn, kNoFrameLine));
}

TEST_F(MainWindowTest, APageThatNeverReportsIsShownAt1500msAndWarnedAbout) {
  show_now();
  advance_to(kSlowWindowMillis - 1, 1);
  EXPECT_FALSE(visible());
  advance_to(kSlowWindowMillis, 1, 1);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(log.contains(LogLevel::Info, kSlowLine));
  EXPECT_EQ(shell().focus_count(kMainWindow), 1);
  advance_to(kFirstFrameWarningMillis - 1, 1);
  EXPECT_FALSE(log.contains(LogLevel::Warn, kNoFrameLine));
  finish();
  EXPECT_TRUE(log.contains(LogLevel::Warn, kNoFrameLine));
}

TEST_F(MainWindowTest, AWindowClosedBeforeFifteenSecondsIsNotWarnedAbout) {
  show_now();
  // Jumps 3500 ms past the first step. The last one still counts from the watchdog's start, or
  // finish() would find it asleep at 15001 ms.
  advance_to(5'000, 1, 1);
  EXPECT_TRUE(shell().close_window(kMainWindow));
  finish();
  EXPECT_FALSE(log.contains(LogLevel::Warn, kNoFrameLine));
}

// The second window opens at 1200 ms, so its watchdog's steps fall at 2700 and 16200 ms, the first
// one's at 1500 and 15000 ms. The single post on the way to 15000 ms is therefore the second
// watchdog's.
TEST_F(MainWindowTest, ANewerWindowSilencesTheOlderWatchdogAndHasItsOwn) {
  show_now();
  advance_to(1'000, 1);
  EXPECT_TRUE(shell().close_window(kMainWindow));
  advance_to(1'200, 1);
  show_now();
  EXPECT_EQ(window.generation(), 2u);
  // The first watchdog's 1.5-second step shows the new, still hidden window.
  advance_to(kSlowWindowMillis, 2, 1);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(log.contains(LogLevel::Info, kSlowLine));
  // At 15 s after the first: its window is not the newest, so no warning.
  advance_to(kFirstFrameWarningMillis, 1, 1);
  EXPECT_FALSE(log.contains(LogLevel::Warn, kNoFrameLine));
  advance_to(1'200 + kFirstFrameWarningMillis, 0);
  // finish() would move the clock back, from 16200 to 15001 ms.
  fx.core().tasks().shutdown();
  EXPECT_TRUE(log.contains(LogLevel::Warn, kNoFrameLine));
}

TEST_F(MainWindowTest, ShowingAnOpenWindowRestoresAndFocusesItWithoutANewOne) {
  show_now();
  // Not show_now(), which would wait for another sleeper: an open window gets no second watchdog.
  window.show();
  EXPECT_EQ(shell().windows_shown(), std::vector<std::string>{"main"});
  EXPECT_EQ(window.generation(), 1u);
  EXPECT_EQ(shell().focus_count(kMainWindow), 1);
  EXPECT_TRUE(visible());
}

TEST_F(MainWindowTest, AWindowThatCannotBeBuiltIsLoggedAndTriedAgainNextTime) {
  shell().fail_create_window("no display");
  window.show();
  EXPECT_TRUE(log.contains(LogLevel::Error, "window could not be opened: no display"));
  // The failed attempt takes a generation as well, so the next window is number 2.
  EXPECT_EQ(window.generation(), 1u);
  EXPECT_EQ(clock.sleepers(), 0) << "no watchdog";
  shell().fail_create_window(std::nullopt);
  show_now();
  EXPECT_EQ(window.generation(), 2u);
}

TEST_F(MainWindowTest, AVisibilityThatCannotBeToldLeavesTheWindowAsItIs) {
  show_now();
  shell().fail_visibility_question(true);
  advance_to(kSlowWindowMillis, 1, 1);
  EXPECT_FALSE(log.contains(LogLevel::Info, kSlowLine));
  // visible() would turn a missing answer into false and prove nothing; the focus count shows that
  // the step left the window alone.
  EXPECT_EQ(shell().focus_count(kMainWindow), 0);
}

TEST_F(MainWindowTest, UseOfTheMainWindowIsNotedAndTheDocksIsNot) {
  auto& used = fx.core().window_used_at();
  for (const WindowEvent event :
       {WindowEvent::Resized, WindowEvent::Moved, WindowEvent::FocusChanged, WindowEvent::FileDrag}) {
    used.store(0);
    window.on_window_event(kDockWindow, event);
    EXPECT_EQ(used.load(), 0u);
    window.on_window_event(kMainWindow, event);
    EXPECT_EQ(used.load(), static_cast<std::uint64_t>(fx.clock.wall_millis()));
  }
  used.store(0);
  window.on_window_event(kMainWindow, WindowEvent::Destroyed);
  EXPECT_EQ(used.load(), 0u);
}

TEST_F(MainWindowTest, TheWindowCommands) {
  page_calls("window_used");
  EXPECT_EQ(fx.core().window_used_at().load(), static_cast<std::uint64_t>(fx.clock.wall_millis()));
  // show_window without a window: nothing to show, still answered.
  page_calls("show_window");
  (void)shell().run_posted();
  // Still 0: without a window there is no generation whose first frame could be noted.
  EXPECT_EQ(window.first_frame_generation(), 0u);
  page_calls("quit_app");
  // A quit asked for before the loop runs is kept: the loop ends with exit code 0 instead of
  // waiting.
  EXPECT_EQ(shell().run_main_loop(), 0);
}

TEST_F(MainWindowTest, WhatItPostedDoesNothingOnceItIsGone) {
  // A show asked for, a page ready, a watchdog's 1.5-second step: each
  // posted to the loop, which runs them only after the window object went.
  struct Case {
    const char* what;
    std::function<void(MainWindow&)> post;
  };
  const std::vector<Case> cases = {
      {"show", [](MainWindow& w) { w.show_on_main_thread(); }},
      {"page ready", [](MainWindow& w) { w.page_ready(); }},
  };
  for (const Case& c : cases) {
    auto gone = std::make_unique<MainWindow>(fx.core(), clock);
    c.post(*gone);
    // The closure is still queued here; it runs below, counted as 1, and must not touch the object
    // that is gone.
    gone.reset();
    EXPECT_EQ(shell().run_posted(), 1) << c.what;
    EXPECT_TRUE(shell().windows_shown().empty()) << c.what;
    EXPECT_EQ(shell().focus_count(kMainWindow), 0) << c.what;
  }
}

TEST_F(MainWindowTest, WithoutADisplayNoWindowIsWatched) {
  HeadlessShell no_display(HeadlessShell::Mode::NoDisplay);
  std::shared_ptr<Core> core = create_core(no_display, fx.clock, fx.sandbox.path() / "no-display");
  {
    // In a scope of its own so that it goes before its core. The fixture's window is not shown in
    // this test, so a sleeper on the shared clock would be this one's.
    MainWindow headless(*core, clock);
    headless.show();
    EXPECT_TRUE(log.contains(LogLevel::Info, "window main requested, no display to show it on"));
    EXPECT_EQ(clock.sleepers(), 0) << "no watchdog";
    // Past both of a watchdog's steps, and every task of the core joined:
    // nothing looked at a window nobody can see.
    clock.advance(Millis(kFirstFrameWarningMillis + 1));
    core->tasks().shutdown();
    EXPECT_EQ(no_display.run_posted(), 0);
  }
  EXPECT_FALSE(log.contains(LogLevel::Info, kSlowLine));
  EXPECT_FALSE(log.contains(LogLevel::Warn, kNoFrameLine));
}

}  // namespace
}  // namespace tessaro
