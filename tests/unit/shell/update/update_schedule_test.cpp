// The update schedule as timelines of passes, the quiet-moment rule, the
// start of the task, and the installation with its failure steps; then
// the scheduler's own loop on a FakeClock.
#include "shell/update/update_schedule.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <iostream>

#include <deque>
#include <random>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "shell/update/updater.hpp"
#include "support/process.hpp"
#include "support/test_seed.hpp"
#include "unit/shell/update/update_test_support.hpp"

namespace tessaro {
namespace {

constexpr std::int64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kSecond = 1'000;
constexpr std::int64_t kMinute = 60'000;

// Spreads drawn in the order given, then 0.
SpreadSource spreads(std::deque<std::uint64_t> values) {
  auto queue = std::make_shared<std::deque<std::uint64_t>>(std::move(values));
  return [queue] {
    if (queue->empty()) return std::uint64_t{0};
    const std::uint64_t v = queue->front();
    queue->pop_front();
    return v;
  };
}

// Passes every 30 s from `from` until one checks; the time of that pass.
std::int64_t first_check_after(UpdateSchedule& s, std::int64_t from, std::int64_t limit) {
  for (std::int64_t t = from; t <= limit; t += 30 * kSecond) {
    if (s.step(t, false).check) return t;
  }
  return -1;
}

TEST(UpdateSpread, AUuidIsReadAsABigEndianNumberModulo2To63Minus1) {
  EXPECT_EQ(spread_of_uuid("00000000-0000-0000-0000-000000000001"), 1u);
  EXPECT_EQ(spread_of_uuid("ffffffff-ffff-ffff-ffff-ffffffffffff"), 3u);  // 2^128 - 1 = 3 (mod 2^63 - 1)
  EXPECT_EQ(spread_of_uuid("01234567-89ab-cdef-0123-456789abcdef"), 245'956'587'649'460'685u);
  EXPECT_EQ(spread_of_uuid("7fffffff-ffff-ffff-0000-000000000000"), 0u);  // (2^63 - 1) * 2^64
  EXPECT_EQ(spread_of_uuid("not a uuid"), 0u);
  EXPECT_LT(draw_spread(), 9'223'372'036'854'775'807u);
}

TEST(UpdateSchedule, TheFirstCheckRunsOnTheSecondPass) {
  UpdateSchedule s(kStart, spreads({}));
  EXPECT_FALSE(s.step(kStart + 30 * kSecond, false).check);
  EXPECT_TRUE(s.step(kStart + 60 * kSecond, false).check);
}

TEST(UpdateSchedule, LaterChecksComeAnHourAndUpToTenMinutesApartOrSoonerAfterAFailure) {
  std::mt19937_64 random(test::test_seed());
  for (int round = 0; round < 50; ++round) {
    for (const bool succeeded : {true, false}) {
      const std::uint64_t r = random();
      UpdateSchedule s(kStart, spreads({r}));
      const std::int64_t end = kStart + 61 * kSecond;
      s.checked(end, succeeded);
      const std::int64_t next = s.next_check() - end;
      if (succeeded) {
        EXPECT_GE(next, 60 * kMinute);
        EXPECT_LT(next, 70 * kMinute);
        EXPECT_EQ(next, 3'600'000 + static_cast<std::int64_t>(r % 600'000));
      } else {
        EXPECT_GE(next, 10 * kMinute);
        EXPECT_LT(next, 11 * kMinute);
        EXPECT_EQ(next, 600'000 + static_cast<std::int64_t>(r % 60'000));
      }
    }
  }
}

TEST(UpdateSchedule, AWakeUpBeforeTheFirstCheckChecksAtOnce) {
  UpdateSchedule s(kStart, spreads({}));
  EXPECT_TRUE(s.step(kStart + 20 * kSecond, true).check);
}

TEST(UpdateSchedule, AWakeUpSoonAfterACheckWaitsFiveMinutesFromIt) {
  struct Case {
    std::int64_t wake_after_check;
    std::int64_t check_after_check;  // the pass that checks
  };
  // Passes every 30 s after the wake-up; the check 2 min after the last one
  // waits for 5 min, one 40 min after it runs at once.
  for (const Case c : {Case{2 * kMinute, 5 * kMinute}, Case{40 * kMinute, 40 * kMinute}}) {
    UpdateSchedule s(kStart, spreads({}));
    const std::int64_t last = kStart + 61 * kSecond;
    s.checked(last, true);
    (void)s.step(last + c.wake_after_check - 30 * kSecond, false);
    const bool at_once = s.step(last + c.wake_after_check, true).check;
    EXPECT_EQ(at_once, c.check_after_check == c.wake_after_check);
    if (!at_once) {
      EXPECT_EQ(s.next_check(), last + 5 * kMinute);
      EXPECT_EQ(first_check_after(s, last + c.wake_after_check + 30 * kSecond, last + kMinute * 60),
                last + c.wake_after_check + 3 * kMinute);
    }
  }
}

TEST(UpdateSchedule, AWakeUpNeverPutsThePlannedCheckLater) {
  UpdateSchedule s(kStart, spreads({}));
  s.checked(kStart, false);  // next in 10 minutes
  (void)s.step(kStart + 2 * kMinute, true);
  EXPECT_EQ(s.next_check(), kStart + 5 * kMinute);
  UpdateSchedule t(kStart, spreads({}));
  t.checked(kStart, false);
  (void)t.step(kStart + 2 * kMinute + 30 * kSecond, false);
  (void)t.step(kStart + 9 * kMinute + 50 * kSecond, false);
  (void)t.step(kStart + 9 * kMinute + 55 * kSecond, true);  // planned at 10 min: max(5 min, now) is earlier
  EXPECT_EQ(t.next_check(), kStart + 9 * kMinute + 55 * kSecond);
}

TEST(UpdateSchedule, AfterAnHourOfSleepTheCheckComesWithinTwoToThreeMinutes) {
  std::mt19937_64 random(test::test_seed());
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t r = random();
    UpdateSchedule s(kStart, spreads({0, 0, r}));  // the check, the early pass, the pass after waking
    s.checked(kStart, true);                       // planned 60 minutes on
    const std::int64_t woke = kStart + 30 * kSecond + 60 * kMinute - 5 * kMinute;  // 55 min asleep
    const UpdatePass early = s.step(kStart + 30 * kSecond, false);
    EXPECT_FALSE(early.standby);
    const UpdatePass pass = s.step(woke, false);
    EXPECT_TRUE(pass.standby);
    EXPECT_FALSE(pass.check);
    EXPECT_EQ(s.next_check(), woke + 120'000 + static_cast<std::int64_t>(r % 60'000));
  }
  // Due earlier than that: the first pass after waking checks.
  UpdateSchedule due(kStart, spreads({}));
  const UpdatePass pass = due.step(kStart + 60 * kMinute, false);
  EXPECT_TRUE(pass.standby);
  EXPECT_TRUE(pass.check);
}

TEST(UpdateSchedule, AClockSetBackByADayDrawsThePlanAnew) {
  const std::uint64_t r = 123'456;
  UpdateSchedule s(kStart, spreads({0, r}));
  (void)s.step(kStart + 30 * kSecond, false);
  const std::int64_t back = kStart + 60 * kSecond - 24 * 60 * kMinute;
  const UpdatePass pass = s.step(back, false);
  EXPECT_FALSE(pass.standby);
  EXPECT_FALSE(pass.check);
  EXPECT_EQ(s.next_check(), back + 3'600'000 + 123'456);
}

TEST(UpdateSchedule, TheWindowRuleCountsWholeMinutesOfNonUse) {
  struct Case {
    QuietInputs in;
    std::int64_t t;
    bool quiet;
  };
  const std::uint64_t used = static_cast<std::uint64_t>(kStart);
  const Case cases[] = {
      {{false, false, used}, kStart, true},                 // no main window: its use does not count
      {{false, true, used}, kStart + 29 * kMinute, false},  // open, used 29 minutes ago
      {{false, true, used}, kStart + 30 * kMinute, true},   // 30 minutes
      {{false, true, 0}, kStart, true},                     // never used since the start
      {{false, true, used + 1000}, kStart, false},          // used "in the future" (clock set back)
      {{true, false, 0}, kStart, false},                    // something under way
      {{false, false, 0, true}, kStart, false},             // a file dialog awaits its answer
      {{false, true, used, true}, kStart + 45 * kMinute, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_quiet_moment(c.in, c.t), c.quiet) << c.in.transfer_busy << c.in.main_window_exists << " " << c.t;
  }
}

class UpdateInstallationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new test::MinisignKeys(); }
  static void TearDownTestSuite() { delete keys_; }

  // A verified 1.2.0 in "update.bin" and in the slot, status ready.
  void stage(const std::string& version = "1.2.0", const std::string& inside = "1.2.0") {
    archive = test::make_archive(test::program_entries(inside));
    (void)fx.sandbox.file("update.bin", archive);
    fx.stage(version, keys_->sign(archive));
  }

  [[nodiscard]] Settings settings() { return fx.core().store().lock()->settings; }

  InstallAttempt attempt(std::uint64_t settling = 0) {
    return try_install_update(fx.core(), fx.updater(), fx.clock.wall_millis(), settling, kept, gate);
  }

  void expect_failed(const std::optional<std::string>& failed_update, const std::string& detail_part) {
    EXPECT_EQ(settings().failed_update, failed_update);
    EXPECT_EQ(settings().installing_update, std::nullopt);
    EXPECT_FALSE(settings().resume_hidden);
    EXPECT_EQ(fx.status().state, UpdateState::Idle);
    EXPECT_EQ(fx.status().version, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(fx.sandbox.path() / "update.bin"));
    EXPECT_EQ(fx.core().upload_permit().available(), 1);
    EXPECT_FALSE(kept);
    EXPECT_EQ(fx.shell.restart_requested(), std::nullopt);
    EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.1.7\n");
    bool logged = false;
    for (const auto& e : log.entries()) {
      logged = logged || (e.level == LogLevel::Error && e.message.rfind("update install failed: ", 0) == 0 &&
                          e.message.find(detail_part) != std::string::npos);
    }
    EXPECT_TRUE(logged) << detail_part;
  }

  static test::MinisignKeys* keys_;
  test::UpdaterFixture fx{*keys_};
  std::string archive;
  std::optional<PermitGuard> kept;
  InstallGate gate;
  LogCapture log;
};

test::MinisignKeys* UpdateInstallationTest::keys_ = nullptr;

TEST_F(UpdateInstallationTest, AtAQuietMomentTheUpdateIsInstalledAndTheProgramRestarts) {
  stage();
  EXPECT_EQ(attempt(), InstallAttempt::Restarting);
  EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.2.0\n");
  EXPECT_EQ(fx.shell.restart_requested(), (fx.installed / "bin/pelora-tessaro").string());
  EXPECT_TRUE(settings().resume_hidden);
  EXPECT_EQ(settings().installing_update, "1.2.0");
  EXPECT_FALSE(std::filesystem::exists(fx.sandbox.path() / "update.bin"));
  EXPECT_TRUE(kept && kept->holds());  // uploads stay stopped until the process ends
  EXPECT_EQ(fx.core().upload_permit().available(), 0);
  EXPECT_TRUE(log.contains(LogLevel::Info, "installing update 1.2.0"));
  EXPECT_FALSE(log.contains(LogLevel::Info, "installing the update with the window unused"));
}

TEST_F(UpdateInstallationTest, TheMainWindowMustBeUnusedForThirtyMinutes) {
  stage();
  WindowSpec main;
  main.label = std::string(kMainWindow);
  main.page = "index.html";
  ASSERT_EQ(fx.shell.create_window(main), std::nullopt);
  fx.core().window_used_at().store(static_cast<std::uint64_t>(fx.clock.wall_millis()));
  fx.clock.advance(Millis(29 * kMinute));
  EXPECT_EQ(attempt(), InstallAttempt::NotQuiet);
  fx.clock.advance(Millis(kMinute));
  EXPECT_EQ(attempt(), InstallAttempt::Restarting);
  EXPECT_TRUE(log.contains(LogLevel::Info, "installing the update with the window unused for 30 minutes"));
}

TEST_F(UpdateInstallationTest, NothingIsInstalledWhileSomethingIsUnderWay) {
  stage();
  {
    const BusyCount::Guard reading = fx.core().busy().count();
    EXPECT_EQ(attempt(), InstallAttempt::NotQuiet);
  }
  EXPECT_EQ(attempt(1), InstallAttempt::NotQuiet);  // a file waits to settle
  {
    auto upload = fx.core().upload_permit().try_acquire();
    EXPECT_EQ(attempt(), InstallAttempt::PermitTaken);
  }
  EXPECT_EQ(fx.status().state, UpdateState::Ready);
  EXPECT_EQ(fx.staged(), "1.2.0");
  EXPECT_TRUE(std::filesystem::exists(fx.sandbox.path() / "update.bin"));
  EXPECT_EQ(attempt(), InstallAttempt::Restarting);
}

TEST_F(UpdateInstallationTest, NothingStagedFailsBeforeTheSettingsChange) {
  stage();
  *fx.updater().staged.lock() = std::nullopt;
  EXPECT_EQ(attempt(), InstallAttempt::Failed);
  expect_failed(std::nullopt, "nothing staged");
}

TEST_F(UpdateInstallationTest, AnUpdateFileDeletedByHandFailsWithTheFileSystemsMessage) {
  stage();
  fx.core().store().lock()->settings.failed_update = "1.1.9";
  std::filesystem::remove(fx.sandbox.path() / "update.bin");
  EXPECT_EQ(attempt(), InstallAttempt::Failed);
  expect_failed(std::nullopt, "No such file or directory");
}

TEST_F(UpdateInstallationTest, AnUpdateFileChangedSinceTheDownloadIsNotInstalled) {
  stage();
  std::string changed = archive;
  changed.back() = static_cast<char>(changed.back() ^ 0x01);
  (void)fx.sandbox.file("update.bin", changed);
  EXPECT_EQ(attempt(), InstallAttempt::Failed);
  expect_failed("1.2.0", "does not match its signature");
}

TEST_F(UpdateInstallationTest, ASignedArchiveOfAnotherVersionIsNotInstalled) {
  stage("1.3.0", "1.2.0");  // an old signed archive offered as 1.3.0
  EXPECT_EQ(attempt(), InstallAttempt::Failed);
  expect_failed("1.3.0", "not 1.3.0");
}

TEST(UpdateStart, AnInstallationThatDidNotTakeEffectIsRemembered) {
  struct Case {
    std::optional<std::string> installing;
    const char* running;
    std::optional<std::string> failed_after;
    bool warned;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.7", "1.2.0", true},  // the folder still holds 1.1.7
      {"1.2.0", "1.2.0", std::nullopt, false},
      {"1.1.7", "1.2.0", std::nullopt, false},
      {std::nullopt, "1.1.7", "1.1.5", false},  // nothing was installed: nothing changes
  };
  for (const auto& c : cases) {
    test::CoreFixture fx;
    fx.core().set_version(c.running);
    {
      auto store = fx.core().store().lock();
      store->settings.installing_update = c.installing;
      store->settings.failed_update = "1.1.5";
    }
    const bool existed = std::filesystem::exists(fx.sandbox.path() / "settings.json");
    LogCapture log;
    UpdaterSlot slot{UpdaterConfig{}};
    settle_previous_installation(fx.core(), slot);
    const Settings s = fx.core().store().lock()->settings;
    EXPECT_EQ(s.installing_update, std::nullopt);
    EXPECT_EQ(s.failed_update, c.failed_after);
    EXPECT_EQ(log.contains(LogLevel::Warn, "the update to 1.2.0 did not install, 1.1.7 runs again"), c.warned);
    if (!c.installing) {
      EXPECT_EQ(std::filesystem::exists(fx.sandbox.path() / "settings.json"), existed);
    }
  }
}

// The loop itself, on the fake clock: the first check after 60 s finds,
// downloads and stages 1.2.0 and, with nothing under way, installs it on
// the same pass and ends for the restart.
TEST_F(UpdateInstallationTest, TheLoopChecksAfterAMinuteAndInstallsAtOnceWhenQuiet) {
  const std::string served = test::make_archive(test::program_entries("1.2.0"));
  fx.server.offer("1.2.0", "http://127.0.0.1:9/files/1.2.0.tar.gz", keys_->sign(served));
  fx.server.answer("http://127.0.0.1:9/files/1.2.0.tar.gz", HttpAnswer{200, served});
  WakeSignal wake(fx.clock);
  std::atomic<bool> ended{false};
  std::optional<PermitGuard> held;
  std::thread loop([&] {
    held = run_update_schedule(
        fx.core(), fx.updater(), wake, [] { return std::uint64_t{0}; }, gate, spreads({}));
    ended = true;
  });
  fx.clock.wait_for_sleepers(1);
  fx.clock.advance(Millis(30 * kSecond));
  fx.clock.wait_for_sleepers(1);
  EXPECT_TRUE(fx.server.requests().empty());
  // The next pass checks and installs. Other threads (the pool's idle ones)
  // sleep on the same clock, so "a sleeper" may not be the loop: a step
  // made while the loop is still awake only makes it sleep from the later
  // time, and a further step wakes it. Races can delay the check, never
  // bring it forward, so the emptiness above stays a fair test. A loop that
  // never installs is ended, not waited for.
  for (int step = 0; step < 6 && !ended; ++step) {
    fx.clock.advance(Millis(30 * kSecond));
    (void)test::eventually([&] { return ended || fx.shell.restart_requested().has_value(); }, 5);
    (void)test::eventually([&] { return ended || fx.clock.sleepers() > 0; }, 5);
  }
  if (!ended) wake.close();
  loop.join();  // ends by itself after the restart was asked for
  if (!fx.shell.restart_requested()) {
    for (const auto& e : log.entries()) std::cerr << e.message << "\n";  // what the loop did instead
  }
  EXPECT_EQ(fx.shell.restart_requested(), (fx.installed / "bin/pelora-tessaro").string());
  EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.2.0\n");
  // The loop has ended, but no upload may start before the process is replaced.
  EXPECT_TRUE(held && held->holds());
  EXPECT_FALSE(fx.core().upload_permit().try_acquire());
}

TEST_F(UpdateInstallationTest, TheLoopWakesTheHeartbeatAfterAStandbyAndLogsAFailedCheck) {
  WakeSignal wake(fx.clock);
  std::thread loop([&] { (void)run_update_schedule(fx.core(), fx.updater(), wake, {}, gate, spreads({})); });
  fx.clock.wait_for_sleepers(1);
  fx.clock.advance(Millis(60 * kMinute));  // one pass after an hour asleep
  fx.server.wait_for_requests(1);          // its check is under way
  fx.clock.wait_for_sleepers(1);           // and the pass over
  wake.close();
  loop.join();
  EXPECT_TRUE(log.contains(LogLevel::Info, "woke from standby, looking for updates soon"));
  EXPECT_EQ(fx.events.count("wake_heartbeat"), 1u);
  // The manifest answers 404 here: the check's failure is logged.
  EXPECT_TRUE(log.contains(LogLevel::Info, "update check: update manifest: the server answered HTTP 404"));
}

TEST(UpdateStart, WhatAnUnfinishedInstallationLeftIsCleared) {
  const test::MinisignKeys keys;
  struct Case {
    const char* name;
    const char* running;
    const char* installed_says;
    bool previous_removed;
  };
  // The kept old program goes only when the installed folder holds the
  // program that runs; the staging folders and update.bin always.
  const Case cases[] = {
      {"the update took effect", "1.2.0", "1.2.0", true},
      {"another copy runs", "1.3.0", "1.2.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpdaterFixture fx(keys);
    fx.core().set_version(c.running);
    (void)fx.sandbox.file("lib/pelora-tessaro/VERSION", std::string(c.installed_says) + "\n");
    fx.core().store().lock()->settings.installing_update = "1.2.0";
    (void)fx.sandbox.file("update.bin", std::string(1000, 'x'));
    (void)fx.sandbox.file("lib/.pelora-tessaro.update/bin/pelora-tessaro", "half");
    (void)fx.sandbox.file("lib/.pelora-tessaro.update-Ab12Cd/VERSION", "1.1.9\n");
    (void)fx.sandbox.file("lib/.pelora-tessaro.previous/VERSION", "1.1.7\n");
    (void)fx.sandbox.file("lib/other/keep", "x");
    LogCapture log;
    settle_previous_installation(fx.core(), fx.updater());
    const std::filesystem::path lib = fx.installed.parent_path();
    EXPECT_FALSE(std::filesystem::exists(fx.sandbox.path() / "update.bin"));
    EXPECT_FALSE(std::filesystem::exists(lib / ".pelora-tessaro.update"));
    EXPECT_FALSE(std::filesystem::exists(lib / ".pelora-tessaro.update-Ab12Cd"));
    EXPECT_EQ(std::filesystem::exists(lib / ".pelora-tessaro.previous"), !c.previous_removed);
    EXPECT_TRUE(std::filesystem::exists(lib / "other/keep"));
    EXPECT_TRUE(std::filesystem::exists(fx.installed / "bin/pelora-tessaro"));
    EXPECT_TRUE(log.contains(LogLevel::Info, "removed the leftover " + (lib / ".pelora-tessaro.update").string()));
  }
}

TEST_F(UpdateInstallationTest, AnOpenFileDialogIsNoQuietMoment) {
  stage();
  fx.shell.hold_dialogs();
  std::optional<std::vector<std::string>> picked;
  fx.shell.pick_pdf_files("", [&picked](std::vector<std::string> files) { picked = std::move(files); });
  EXPECT_EQ(fx.shell.open_dialogs(), 1);
  EXPECT_EQ(attempt(), InstallAttempt::NotQuiet);
  fx.clock.advance(Millis(45 * kMinute));  // the window untouched all this time
  EXPECT_EQ(attempt(), InstallAttempt::NotQuiet);
  fx.shell.answer_held_dialogs();
  EXPECT_TRUE(picked.has_value());
  EXPECT_EQ(fx.shell.open_dialogs(), 0);
  EXPECT_EQ(attempt(), InstallAttempt::Restarting);
}

TEST_F(UpdateInstallationTest, TheOldProgramIsKeptUntilTheNewOneHasStarted) {
  stage();
  EXPECT_EQ(attempt(), InstallAttempt::Restarting);
  const std::filesystem::path previous = fx.installed.parent_path() / ".pelora-tessaro.previous";
  EXPECT_EQ(test::read_file(previous / "VERSION"), "1.1.7\n");
  EXPECT_EQ(test::read_file(previous / "bin/pelora-tessaro"), "old");
  // The new process settles the installation and lets the old one go.
  fx.core().set_version("1.2.0");
  settle_previous_installation(fx.core(), fx.updater());
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_EQ(settings().failed_update, std::nullopt);
}

TEST_F(UpdateInstallationTest, AFailedRestartPutsTheOldProgramBackAndStartsItHidden) {
  stage();
  ASSERT_EQ(attempt(), InstallAttempt::Restarting);
  const std::string exe = (fx.installed / "bin/pelora-tessaro").string();
  std::vector<std::string> started;
  const std::string again =
      recover_failed_restart(fx.core(), fx.updater(), exe, "Exec format error", [&](const std::string& executable) {
        started.push_back(executable);
        // What the old program finds when it starts.
        EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.1.7\n");
        return std::string("No such file or directory");
      });
  EXPECT_EQ(again, "No such file or directory");
  EXPECT_EQ(started, std::vector<std::string>{exe});
  EXPECT_EQ(test::read_file(fx.installed / "bin/pelora-tessaro"), "old");
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(fx.installed.parent_path())) {
    beside.push_back(e.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"pelora-tessaro"});
  EXPECT_EQ(settings().failed_update, "1.2.0");  // never tried again until a newer one comes
  EXPECT_EQ(settings().installing_update, std::nullopt);
  EXPECT_TRUE(settings().resume_hidden);
  EXPECT_TRUE(log.contains(LogLevel::Error, "restart into " + exe + " failed: Exec format error"));
}

TEST_F(UpdateInstallationTest, AQuitBeforeTheExchangeLeavesTheInstallationUndoneAndUnmarked) {
  std::thread quitter;
  fx.adjust([&](UpdaterConfig& config) {
    config.install.probe = [&](const std::filesystem::path&) -> Result<std::string> {
      // The quit arrives while the new program is being checked.
      quitter = std::thread([&] { gate.quit(); });
      EXPECT_TRUE(test::eventually([&] { return gate.stop_requested(); }, 10));
      return std::string("1.2.0");
    };
  });
  stage();
  EXPECT_EQ(attempt(), InstallAttempt::Abandoned);
  quitter.join();  // the quit waited for the installation to stop
  EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.1.7\n");
  EXPECT_FALSE(std::filesystem::exists(fx.installed.parent_path() / ".pelora-tessaro.update"));
  EXPECT_EQ(settings().installing_update, std::nullopt);
  EXPECT_EQ(settings().failed_update, std::nullopt);
  EXPECT_FALSE(settings().resume_hidden);  // the next start shows the window
  EXPECT_EQ(fx.shell.restart_requested(), std::nullopt);
  EXPECT_EQ(fx.core().upload_permit().available(), 1);
  // Nothing starts after the quit.
  stage();
  EXPECT_EQ(attempt(), InstallAttempt::Abandoned);
  EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.1.7\n");
}

TEST_F(UpdateInstallationTest, AQuitThatCameFirstWinsOverTheRestart) {
  stage();
  ASSERT_TRUE(fx.shell.exit_app(0));
  EXPECT_EQ(attempt(), InstallAttempt::Restarting);
  EXPECT_EQ(fx.shell.restart_requested(), std::nullopt);
  // The new program is in place and settles at the next start, which the
  // user makes: an ordinary start with its window.
  EXPECT_EQ(test::read_file(fx.installed / "VERSION"), "1.2.0\n");
  EXPECT_EQ(settings().installing_update, "1.2.0");
  EXPECT_FALSE(settings().resume_hidden);
}

}  // namespace
}  // namespace tessaro
