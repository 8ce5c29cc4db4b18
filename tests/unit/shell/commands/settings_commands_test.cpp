/*
 * Calls apply_setting directly on a core in a sandbox and checks what each key touches: the
 * settings in memory, settings.json, the published state, the folder watch, the uploader, the log
 * and the login item. The ApplySetting fixture writes its files, builds the core and records every
 * side effect; a test calls apply() and then reads the effects back through the small helpers. The
 * records of restarts, wakes, log lines and login item requests pile up over a whole test, so
 * tests with several calls compare counts or index by call, while the shell's events can be
 * cleared in between.
 */
#include "shell/commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "runtime/child_process.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCommands = log_target::kCommands;
constexpr std::string_view kAutostart = log_target::kAutostart;

// A paired core watching one folder of the office, with a login item that
// only records what it was asked.
class ApplySetting : public ::testing::Test {
 protected:
  // The files have to be there before the first core() call, because the core reads them when it
  // is built. The fixture's members exist before this body runs, so the log capture already
  // listens by then.
  ApplySetting() {
    f.write_settings(R"({"agency":{"name":"Reisebüro Sonnenschein"},"watchFolders":["/data/scans"]})");
    f.write_token("tok-1");
    (void)core();
  }

  Core& core() { return f.core(); }
  // Returns a copy made under the Store lock. The lock ends with the statement, so a test can hold
  // the result across a later apply(), which needs the same lock.
  Settings settings() { return core().store().lock()->settings; }
  fs::path settings_file() const { return f.sandbox.path() / "settings.json"; }
  // Reads the file anew on each call, so it shows what is on disk and not what the core holds. A
  // key that is absent reads as null and fails a comparison with true or false.
  json saved() const { return json::parse(test::read_file(settings_file())); }
  std::vector<json> published() const {
    std::vector<json> states;
    // Payloads come in the order they were sent, counted from the last clear_events().
    for (const auto& e : f.shell.events_named("state-changed")) states.push_back(json::parse(e.payload));
    return states;
  }
  // Entries of the program's own targets for settings; the state
  // publication and the watcher log under others.
  std::vector<LogEntry> setting_lines() const {
    // Holds entries of both targets in log order, so index 1 is the second settings line of the
    // test, whichever key wrote it.
    std::vector<LogEntry> lines;
    for (const auto& e : log.entries()) {
      if (e.target == kCommands || e.target == kAutostart) lines.push_back(e);
    }
    return lines;
  }

  // Each list of folders the core asked the watch to watch.
  std::vector<std::vector<fs::path>> restarts() const {
    // One inner list per restart, oldest first. An empty inner list is a restart with nothing to
    // watch, which is how a pause shows here.
    std::vector<std::vector<fs::path>> out;
    for (const auto& folders : f.events.restarts()) {
      std::vector<fs::path> paths;
      for (const auto& folder : folders) paths.push_back(folder.path);
      out.push_back(std::move(paths));
    }
    return out;
  }
  std::size_t uploader_wakes() const { return f.events.count("wake_upload_worker"); }

  // Passes the fixture's switch as it is at the time of the call, so a test can put its own into
  // login_item first. A nullopt answer means the setting was applied; a text is the refusal shown
  // to the user.
  std::optional<std::string> apply(std::string_view key, bool value) {
    return apply_setting(core(), key, value, login_item);
  }

  test::CoreFixture f;
  LogCapture log;
  std::vector<bool> login_switched;
  Result<void> login_answer = Ok{};
  // Records the request before answering, and reads login_answer at that moment. With this switch
  // no test touches the login item of the account it runs under.
  LoginItemSwitch login_item = [this](bool on) {
    login_switched.push_back(on);
    return login_answer;
  };
};

TEST_F(ApplySetting, PausingSavesStopsTheWatchAndPublishes) {
  EXPECT_EQ(apply("paused", true), std::nullopt);

  EXPECT_TRUE(settings().paused);
  EXPECT_EQ(saved()["paused"], true);
  // Asserted, not expected, because the next line indexes the list and would read past its end if
  // no restart had come.
  ASSERT_EQ(restarts().size(), 1u);
  // Pausing hands the watch an empty list of folders instead of leaving the old watch running.
  EXPECT_TRUE(restarts()[0].empty());
  EXPECT_EQ(uploader_wakes(), 0u);
  ASSERT_EQ(setting_lines().size(), 1u);
  EXPECT_EQ(setting_lines()[0].level, LogLevel::Info);
  EXPECT_EQ(setting_lines()[0].target, kCommands);
  EXPECT_EQ(setting_lines()[0].message, "paused");
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0]["paused"], true);
  EXPECT_TRUE(login_switched.empty());
}

TEST_F(ApplySetting, ResumingWatchesAgainAndWakesTheUploader) {
  ASSERT_EQ(apply("paused", true), std::nullopt);
  ASSERT_EQ(uploader_wakes(), 0u);
  // Drops the state published by the pause, so that the one event counted below belongs to the
  // resume. Restarts and log lines are not cleared, hence index 1 for them.
  f.shell.clear_events();

  EXPECT_EQ(apply("paused", false), std::nullopt);

  EXPECT_FALSE(settings().paused);
  EXPECT_EQ(saved()["paused"], false);
  ASSERT_EQ(restarts().size(), 2u);
  // The folder comes back from the settings: a pause empties the watch, not the saved
  // watchFolders.
  EXPECT_EQ(restarts()[1], std::vector<fs::path>{"/data/scans"});
  EXPECT_EQ(uploader_wakes(), 1u);
  ASSERT_EQ(setting_lines().size(), 2u);
  EXPECT_EQ(setting_lines()[1].message, "resumed");
  EXPECT_EQ(setting_lines()[1].target, kCommands);
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0]["paused"], false);
}

// These keys change the setting and tell the window, with no log line, no restart, no wake and no
// login item request. Each key goes to false and then to true, so at least one of its two calls is
// a real change whatever the default is.
TEST_F(ApplySetting, QuietSwitchesSaveAndPublishOnly) {
  struct Case {
    const char* key;
    bool value;
    // Reads the field from the settings in memory. For the optional `onboarded` the fallback is
    // the opposite of the expected value: the false row uses value_or(true), so a field left unset
    // fails instead of passing by luck.
    bool (*field)(const Settings&);
  };
  const Case cases[] = {
      {"notifications", false, [](const Settings& s) { return s.notifications; }},
      {"notifications", true, [](const Settings& s) { return s.notifications; }},
      {"onboarded", false, [](const Settings& s) { return s.onboarded.value_or(true); }},
      {"onboarded", true, [](const Settings& s) { return s.onboarded.value_or(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.value ? "true" : "false"));
    f.shell.clear_events();
    // The log capture keeps the lines of earlier rows, so the row compares with the count before
    // its own call.
    const auto lines_before = setting_lines().size();

    EXPECT_EQ(apply(c.key, c.value), std::nullopt);

    EXPECT_EQ(c.field(settings()), c.value);
    EXPECT_EQ(saved()[c.key], c.value);
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(setting_lines().size(), lines_before);
  }
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(uploader_wakes(), 0u);
  EXPECT_TRUE(login_switched.empty());
}

TEST_F(ApplySetting, TheOnboardedSwitchShowsInThePublishedState) {
  ASSERT_EQ(apply("onboarded", false), std::nullopt);
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0]["onboarded"], false);
  // An explicit false has to count as a setup not finished, even though this core is paired.
  EXPECT_FALSE(is_setup_finished(core()));
}

TEST_F(ApplySetting, WindowAuftragSavesLogsAndPublishes) {
  EXPECT_EQ(apply("windowAuftrag", false), std::nullopt);
  EXPECT_FALSE(settings().window_auftrag);
  EXPECT_EQ(saved()["windowAuftrag"], false);

  EXPECT_EQ(apply("windowAuftrag", true), std::nullopt);
  EXPECT_TRUE(settings().window_auftrag);
  EXPECT_EQ(saved()["windowAuftrag"], true);

  const auto lines = setting_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "window Auftrag switched off");
  EXPECT_EQ(lines[1].message, "window Auftrag switched on");
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, LogLevel::Info);
    EXPECT_EQ(l.target, kCommands);
  }
  // Nothing is cleared between the two calls, so index 1 is the state after switching on. It shows
  // null although true was saved just above: the saved value and the published one are separate
  // matters for this key.
  ASSERT_EQ(published().size(), 2u);
  // The bridge exists only where the booking program's window can be read.
  EXPECT_TRUE(published()[1]["windowAuftrag"].is_null());
}

TEST_F(ApplySetting, UnknownKeysAreRefusedAndNothingIsWritten) {
  const auto before = test::read_file(settings_file());
  const Settings settings_before = settings();
  // Keys match exactly: other capitals, a trailing blank and the empty key are all refused.
  // `watchFolders` stands in the settings file and `autoImport` has a field in Settings, yet
  // neither is a switch, so being a setting is not enough.
  for (const char* key : {"Paused", "PAUSED", "autoImport", "Autostart", "paused ", "", "watchFolders"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(apply(key, true), std::optional<std::string>("Diese Einstellung gibt es nicht."));
  }
  // Comparing the whole text also catches a rewrite that would change only the layout or add
  // defaults.
  EXPECT_EQ(test::read_file(settings_file()), before);
  EXPECT_FALSE(settings().paused);
  // Compared with the earlier value and not with a constant, so the test holds whatever the
  // default of this field is.
  EXPECT_EQ(settings().auto_import, settings_before.auto_import);
  EXPECT_TRUE(f.shell.events().empty());
  EXPECT_TRUE(setting_lines().empty());
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(login_switched.empty());
}

TEST_F(ApplySetting, AutostartSwitchesTheLoginItemBeforeTheSetting) {
  std::vector<bool> seen_in_switch;
  login_item = [&](bool on) {
    // The switch runs with no lock held: it can take the Store lock, and it
    // still sees the old value.
    seen_in_switch.push_back(core().store().lock()->settings.autostart);
    login_switched.push_back(on);
    return Result<void>(Ok{});
  };

  EXPECT_EQ(apply("autostart", true), std::nullopt);
  EXPECT_EQ(login_switched, std::vector<bool>{true});
  // The switch sees false because the fixture's file names no autostart and the setting is stored
  // only after the switch has succeeded. With the order reversed, a failed switch would leave a
  // setting that does not match the login item.
  EXPECT_EQ(seen_in_switch, std::vector<bool>{false});
  EXPECT_TRUE(settings().autostart);
  EXPECT_EQ(saved()["autostart"], true);
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0]["autostart"], true);
  // A successful change is silent under both settings targets; only a failure is logged, as the
  // next test shows.
  EXPECT_TRUE(setting_lines().empty());
}

// Runs both directions, since switching off can fail as well. The setting has to stay at `from`,
// in memory and on disk, and nothing may be published.
TEST_F(ApplySetting, AFailedLoginItemChangesNothing) {
  struct Case {
    bool from;
    bool to;
  };
  for (const auto& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.to);
    // Each row needs a core of its own, because the starting value comes from the settings file,
    // which is read when the core is built.
    test::CoreFixture fresh;
    fresh.write_settings(c.from ? R"({"autostart":true})" : R"({"autostart":false})");
    const auto before = test::read_file(fresh.sandbox.path() / "settings.json");
    LogCapture capture;
    const LoginItemSwitch failing = [](bool) {
      return Result<void>(Error::io("could not write /home/anna/.config/autostart: Permission denied"));
    };

    EXPECT_EQ(apply_setting(fresh.core(), "autostart", c.to, failing),
              std::optional<std::string>("Der automatische Start konnte nicht geändert werden."));

    EXPECT_EQ(fresh.core().store().lock()->settings.autostart, c.from);
    EXPECT_EQ(test::read_file(fresh.sandbox.path() / "settings.json"), before);
    EXPECT_TRUE(fresh.shell.events().empty());
    // Unlike setting_lines(), this counts entries of every target, so the warning has to be the
    // only line of the whole call.
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Warn);
    EXPECT_EQ(entries[0].target, kAutostart);
    // The system's error text with its path goes to the log alone; the user gets the plain
    // sentence checked above.
    EXPECT_EQ(entries[0].message,
              "autostart change failed: could not write /home/anna/.config/autostart: Permission denied");
  }
}

// The calls here leave out the switch argument and so use the real one, which writes a desktop
// entry. XDG_CONFIG_HOME points into the sandbox for that, or the test would change the autostart
// of the account it runs under.
TEST_F(ApplySetting, AutostartWritesAndRemovesTheDesktopEntry) {
  const fs::path config = f.sandbox.path() / "xdg-config";
  const test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  const fs::path entry = config / "autostart" / "de.pelora.tessaro.desktop";
  const auto self = current_executable();
  ASSERT_TRUE(self.ok());

  EXPECT_EQ(apply_setting(core(), "autostart", true), std::nullopt);
  const std::string text = test::read_file(entry);
  // The newlines on both sides pin a complete line. The path has to be in quotes, as a blank in it
  // would otherwise split the command, and --autostart has to follow outside them.
  EXPECT_NE(text.find("\nExec=\"" + self->string() + "\" --autostart\n"), std::string::npos) << text;
  EXPECT_TRUE(settings().autostart);
  EXPECT_EQ(saved()["autostart"], true);

  EXPECT_EQ(apply_setting(core(), "autostart", false), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(settings().autostart);
  EXPECT_EQ(saved()["autostart"], false);
  EXPECT_EQ(published().size(), 2u);
}

// No key takes a short cut when the value is already set. The first call of each row brings the
// setting to its value; the second, which changes nothing, is the one measured.
TEST_F(ApplySetting, TheSameValueAgainDoesTheWholeWorkAgain) {
  struct Case {
    const char* key;
    bool value;
    std::size_t lines_each;  // log lines of the key per call
  };
  const Case cases[] = {
      {"paused", true, 1},        {"paused", false, 1},    {"notifications", true, 0},
      {"windowAuftrag", true, 1}, {"autostart", false, 0}, {"onboarded", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(apply(c.key, c.value), std::nullopt);
    const auto lines_before = setting_lines().size();
    const auto switched_before = login_switched.size();
    const auto restarts_before = restarts().size();
    const auto wakes_before = uploader_wakes();
    f.shell.clear_events();
    // With the file gone, saved() can find the value below only if the second call wrote the file
    // again.
    fs::remove(settings_file());

    ASSERT_EQ(apply(c.key, c.value), std::nullopt);

    EXPECT_EQ(saved()[c.key], c.value);  // written again
    EXPECT_EQ(published().size(), 1u);
    EXPECT_EQ(setting_lines().size(), lines_before + c.lines_each);
    const bool is_autostart = std::string_view(c.key) == "autostart";
    EXPECT_EQ(login_switched.size(), switched_before + (is_autostart ? 1 : 0));
    const bool is_paused = std::string_view(c.key) == "paused";
    EXPECT_EQ(restarts().size(), restarts_before + (is_paused ? 1 : 0));
    // Only resuming wakes the uploader: the row paused/false adds one, paused/true adds none, and
    // the other keys leave the count alone.
    EXPECT_EQ(uploader_wakes(), wakes_before + (is_paused && !c.value ? 1 : 0));
  }
}

TEST_F(ApplySetting, WorksTheSameUnpaired) {
  // Neither settings nor a token are written, so the settings.json read below comes from the call
  // itself.
  test::CoreFixture unpaired;
  EXPECT_EQ(apply_setting(unpaired.core(), "paused", true, login_item), std::nullopt);
  EXPECT_TRUE(unpaired.core().store().lock()->settings.paused);
  EXPECT_EQ(json::parse(test::read_file(unpaired.sandbox.path() / "settings.json"))["paused"], true);
  EXPECT_EQ(unpaired.shell.events_named("state-changed").size(), 1u);
}

}  // namespace
}  // namespace tessaro
