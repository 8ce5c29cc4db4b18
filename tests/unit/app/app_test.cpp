// The composition root: what it does with the calls that reach it through
// CoreEvents, and that it starts and stops the duties cleanly.
#include "app/app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/snapshot.hpp"
#include "core/watched_folders.hpp"
#include "headless/headless_shell.hpp"
#include "pipeline/trip/trip.hpp"
#include "runtime/clock.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_window_reader.hpp"
#include "unit/pipeline/watch/fake_watch_backend.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home); }

  // A paired core watching one own folder of the sandbox, its App over the
  // fake kernel side.
  App& app() {
    if (!app_) {
      auto core = create_core(shell, clock, sandbox.path() / "data");
      set_device_token(*core, "tok-1");
      {
        auto store = core->store().lock();
        store->settings.agency = Agency{"Reisebüro Sonnenschein", std::nullopt, std::nullopt, std::nullopt};
        store->settings.watch_folders = {watched.native()};
      }
      App::Options options;
      options.watch_backend = fake.backend();
      options.context = context;
      options.window_reader = window_reader;
      app_ = std::make_unique<App>(std::move(core), std::move(options));
    }
    return *app_;
  }

  test::Sandbox sandbox;
  const fs::path home = sandbox.path() / "home";
  test::ScopedEnv home_env{"HOME", home.native()};
  const fs::path watched = sandbox.path() / "in";
  HeadlessShell shell;
  FakeClock clock;
  test::FakeWatchBackend fake;
  LogCapture log;
  AppContext context;
  // None: this platform's reader, which finds no booking-program window.
  std::shared_ptr<BookingWindowReader> window_reader;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, WiresTheCoreToItselfAndLoadsTheTrip) {
  fs::create_directories(sandbox.path() / "data");
  std::ofstream(sandbox.path() / "data" / "booking.json") << R"({"files":[],"serverId":null,"error":"alt"})";
  Core& core = app().core();
  EXPECT_EQ(&core.events(), static_cast<CoreEvents*>(&app()));
  EXPECT_EQ(lock_booking(core)->error, "alt");
}

TEST_F(AppTest, TheMainWindowIsShownOnTheMainThreadAndItsUseNoted) {
  std::thread([this] { app().show_main_window(); }).join();
  // Asked for on another thread: nothing shown until the main loop runs it.
  EXPECT_TRUE(shell.windows_shown().empty());
  EXPECT_EQ(app().window_used_at(), 0u);
  EXPECT_EQ(shell.run_posted(), 1);
  EXPECT_EQ(shell.windows_shown(), std::vector<std::string>{"main"});
  EXPECT_EQ(app().window_used_at(), static_cast<std::uint64_t>(clock.wall_millis()));
}

TEST_F(AppTest, ATokenRejectedGoesBackToSetupAndRaisesTheWindow) {
  token_rejected(app().core(), "tok-1");
  EXPECT_FALSE(is_paired(app().core()));
  (void)shell.run_posted();
  EXPECT_EQ(shell.windows_shown(), std::vector<std::string>{"main"});
}

TEST_F(AppTest, ClearingTheTripEmptiesAndSavesIt) {
  Core& core = app().core();
  {
    BookingLock trip = lock_booking(core);
    trip->server_id = "bk-1";
    trip->files.push_back(BookingFile{});
  }
  save_booking(core);
  app().clear_trip();
  EXPECT_TRUE(lock_booking(core)->files.empty());
  EXPECT_EQ(test::read_file(core.data_dir() / "booking.json").find("bk-1"), std::string::npos);
}

TEST_F(AppTest, OpenedFilesGoToTheTripOnATaskAndRaiseTheWindow) {
  // The setup is not finished, so the files only raise the window; that
  // happens on the task, not in the call.
  app().core().store().lock()->settings.onboarded = false;
  app().open_files({sandbox.file("ticket.pdf", "%PDF-1.4")});
  // The task runs on its own; this thread plays the main loop until the
  // window it asks for is up (bounded: only a lost task waits this long).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int ran = 0;
  while (shell.windows_shown().empty() && std::chrono::steady_clock::now() < deadline) {
    ran += shell.run_posted();
    std::this_thread::yield();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.contains(LogLevel::Info, "1 opened file(s) not added: the setup is not finished"));
  EXPECT_EQ(shell.windows_shown(), std::vector<std::string>{"main"});
}

TEST_F(AppTest, PublishedStatesReachTheTrayOneRefreshAtATime) {
  for (int i = 0; i < 3; ++i) emit_state(app().core());
  EXPECT_EQ(shell.run_posted(), 1);
  EXPECT_FALSE(app().tray().take().has_value());
}

TEST_F(AppTest, StartWatchesTheFoldersAndAChangeOfThemRebuildsTheWatch) {
  fs::create_directories(watched);
  app().start();
  {
    std::lock_guard lock(fake.state().m);
    EXPECT_EQ(fake.state().added, std::vector<fs::path>{watched});
  }
  app().core().store().lock()->settings.paused = true;
  restart_watchers(app().core());
  {
    std::lock_guard lock(fake.state().m);
    EXPECT_EQ(fake.state().streams_stopped, 1);
  }
}

TEST_F(AppTest, StartedDutiesStopWhenTheAppGoes) {
  app().start();
  app_.reset();
  // Every duty's thread and the task pool are joined by now; the core is gone
  // with them.
  std::lock_guard lock(fake.state().m);
  EXPECT_EQ(fake.state().streams_opened, fake.state().streams_stopped);
}

TEST_F(AppTest, TheContainerWatchRunsOnlyWhereTheBookingProgramsWindowCanBeRead) {
  struct Case {
    const char* name;
    bool readable;
    bool runs;
  };
  const Case cases[] = {
      // Linux: a thread that woke every 3 s to find no window is not started.
      {"this platform's reader", false, false},
      {"a reader that sees the window", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    window_reader = c.readable ? std::make_shared<test::ScriptedWindowReader>() : nullptr;
    const auto skipped = [&] {
      const auto entries = log.entries();
      return std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
        return e.message.find("container watch not started") != std::string::npos;
      });
    };
    const auto before = skipped();
    app().start();
    EXPECT_EQ(app().container_watch_running(), c.runs);
    EXPECT_EQ(skipped() - before, c.runs ? 0 : 1);
  }
}

// Plays the main loop on this thread until `done` holds (bounded: only a
// lost task waits this long).
template <typename Done>
void run_posted_until(HeadlessShell& shell, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    (void)shell.run_posted();
    std::this_thread::yield();
  }
}

TEST_F(AppTest, StartBuildsTheTrayAndTheFirstAnnouncementRefreshesIt) {
  app().start();
  ASSERT_EQ(shell.tray_views().size(), 1u);
  EXPECT_EQ(shell.tray_views()[0].title, "Pelora Tessaro");
  EXPECT_EQ(shell.tray_views()[0].entries.at(0).label, "Pelora Tessaro");

  emit_state(app().core());
  (void)shell.run_posted();
  ASSERT_EQ(shell.tray_views().size(), 2u);
  EXPECT_EQ(shell.tray_views()[1].entries.at(0).label, "Verbunden mit Reisebüro Sonnenschein");
}

TEST_F(AppTest, ABurstOfAnnouncementsPostsOneRefreshThatShowsTheNewest) {
  app().build_tray();
  Core& core = app().core();
  // Another thread announces, as the duties do; the main loop is busy
  // meanwhile, so the refreshes can only pile up in the publisher.
  std::thread([&core] {
    for (int i = 0; i < 1000; ++i) {
      core.store().lock()->settings.agency->name = fmt::format("Agentur {}", i);
      emit_state(core);
    }
  }).join();
  EXPECT_EQ(shell.run_posted(), 1);
  const std::vector<TrayView> views = shell.tray_views();
  ASSERT_EQ(views.size(), 2u);  // the first view and one refresh
  EXPECT_EQ(views.back().entries.at(0).label, "Verbunden mit Agentur 999");
  EXPECT_EQ(views.back().title, fmt::format("Pelora Tessaro {}: Verbunden mit Agentur 999", core.version()));
}

TEST_F(AppTest, TrayClicksReachTheWindowTheClipboardAndTheMainLoop) {
  app().build_tray();
  Core& core = app().core();
  core.store().lock()->settings.notifications = false;

  shell.click_tray("open");
  EXPECT_EQ(shell.windows_shown(), std::vector<std::string>{"main"});

  shell.click_tray("copy:K7Q2");
  EXPECT_EQ(shell.copied_texts(), std::vector<std::string>{"K7Q2"});
  // The confirmation goes out from a task of the core's pool.
  run_posted_until(shell, [this] { return !shell.notifications().empty(); });
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].title, "Pelora Tessaro");
  EXPECT_EQ(shell.notifications()[0].body, "Reisecode K7Q2 kopiert");

  shell.click_tray("pause");
  const fs::path settings = core.data_dir() / "settings.json";
  run_posted_until(shell, [&] { return test::read_file(settings).find("\"paused\": true") != std::string::npos; });
  EXPECT_TRUE(core.store().lock()->settings.paused);
  EXPECT_NE(test::read_file(settings).find("\"paused\": true"), std::string::npos);

  shell.click_tray("quit");
  EXPECT_EQ(shell.run_main_loop(), 0);
}

TEST_F(AppTest, ThePauseFromTheTrayIsSavedOnTheCoresPoolNotInTheClick) {
  app().build_tray();
  // A pool that takes no more work: the click cannot do the work in its
  // place, so nothing is saved, and the log says why.
  app().core().tasks().shutdown();
  shell.click_tray("pause");
  EXPECT_FALSE(app().core().store().lock()->settings.paused);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "pause from the tray not done: the program is ending"));
}

TEST_F(AppTest, WhatReachesTheShellAfterTheAppWentDoesNothing) {
  struct Case {
    const char* what;
    std::function<void(App&)> before;  // with the App
    std::function<void()> after;       // once it is gone
  };
  const std::vector<Case> cases = {
      {"a posted show", [](App& a) { a.show_main_window(); }, [] {}},
      {"a posted page ready", [](App& a) { a.main_window().page_ready(); }, [] {}},
      {"a tray click", [](App& a) { a.build_tray(); }, [this] { shell.click_tray("open"); }},
      {"a tray click posted", [](App& a) { a.build_tray(); },
       [this] { shell.post_to_main([this] { shell.click_tray("upload"); }); }},
  };
  for (const Case& c : cases) {
    c.before(app());
    app_.reset();
    c.after();
    (void)shell.run_posted();
    EXPECT_TRUE(shell.windows_shown().empty()) << c.what;
    EXPECT_TRUE(shell.file_dialog_starts().empty()) << c.what;
  }
  EXPECT_TRUE(log.contains(LogLevel::Info, "tray entry open not answered: the program is ending"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "tray entry upload not answered: the program is ending"));
}

TEST_F(AppTest, AScheduledReportWaitingOutItsMinuteDoesNotHoldTheShutdown) {
  // The first report goes at once; the next waits out the minute on this
  // test's clock, which never moves: only its stop signal can end it.
  App& a = app();
  while (clock.sleepers() == 0) {
    a.diagnostics_wanted();
    std::this_thread::yield();
  }
  app_.reset();  // would wait for the clock forever if the pool were joined first
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST_F(AppTest, KeepsTheConfigurationTheStartUpMade) {
  context = build_app_context();
  apply_api_base(context, "http://127.0.0.1:8099");
  EXPECT_TRUE(app().context().updater.allow_plain_http);
  EXPECT_EQ(app().context().version, context.version);
  EXPECT_EQ(app().context().granted_shell_functions, context.granted_shell_functions);
}

TEST_F(AppTest, ATrayHostThatComesOrGoesPublishesTheStateAgain) {
  using nlohmann::json;
  app().build_tray();
  shell.clear_events();
  for (const bool host : {false, true, false}) {
    SCOPED_TRACE(host);
    shell.set_tray_host(host);
    const auto states = shell.events_named("state-changed");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(json::parse(states.back().payload)["trayHost"], host);
  }
  EXPECT_EQ(shell.events_named("state-changed").size(), 3u);
}

TEST_F(AppTest, TheUploadItemShowsTheWindowAndPicksOnATask) {
  app().build_tray();
  shell.click_tray("upload");
  EXPECT_EQ(shell.windows_shown(), std::vector<std::string>{"main"});
  // The dialog is asked for on the task; cancelled, it still shows the trip.
  run_posted_until(shell, [this] { return !shell.events_named("show-booking").empty(); });
  EXPECT_EQ(shell.file_dialog_starts().size(), 1u);
  EXPECT_EQ(shell.dialog_titles(), std::vector<std::string>{"Unterlagen einer Reise auswählen"});
  EXPECT_EQ(shell.events_named("show-booking").size(), 1u);
}

// A pairing code at launch on a computer paired already: the token not yet
// read or held behind a locked keyring is still a pairing, so the code is
// ignored as for a token in memory, with no failure logged and no window.
TEST_F(AppTest, APairCodeAtLaunchIsIgnoredWhileTheKeyringHoldsTheToken) {
  struct Case {
    const char* name;
    TokenAtRest at_launch;
    // What the keyring's answer brings after the launch asked, if it comes then.
    std::optional<TokenAtRest> answer;
  };
  const Case cases[] = {
      {"a locked keyring", TokenAtRest::Locked, std::nullopt},
      {"a keyring still reading that turns out locked", TokenAtRest::Reading, TokenAtRest::Locked},
      {"a keyring still reading that gives the token", TokenAtRest::Reading, TokenAtRest::Read},
  };
  const auto said = [this](LogLevel level, std::string_view part) {
    std::size_t n = 0;
    for (const LogEntry& e : log.entries()) n += e.level == level && e.message.find(part) != std::string::npos;
    return n;
  };
  for (const Case& c : cases) {
    app_.reset();
    const std::size_t ignored_before = said(LogLevel::Info, "--pair ignored, already paired");
    const std::size_t windows_before = shell.windows_shown().size();
    Core& core = app().core();
    core.token().lock()->reset();
    core.token_at_rest().set(c.at_launch);

    app().pair_from_launch("K7PX-M3QD");
    if (c.answer) {
      if (*c.answer == TokenAtRest::Read) *core.token().lock() = "tok-1";
      core.token_at_rest().set(*c.answer);
    }
    EXPECT_TRUE(test::eventually(
        [&] { return said(LogLevel::Info, "--pair ignored, already paired") == ignored_before + 1; }, 10))
        << c.name;
    EXPECT_EQ(said(LogLevel::Error, "pairing from the command line failed"), 0u) << c.name;
    (void)shell.run_posted();
    EXPECT_EQ(shell.windows_shown().size(), windows_before) << c.name;
  }
}

}  // namespace
}  // namespace tessaro
