/*
 * Checks the tray's texts and menu as plain results of an AppState, then the menu's clicks against
 * a core with recorded actions. The table tests start from paired_state and change the fields a
 * case names, which is why the expected strings carry its agency and version 1.1.7. The event
 * tests click by entry id: the window, dialog, quit and clipboard calls land in calls at once,
 * while slower work waits in tasks until run_tasks plays it. That gap lets a test look at the
 * state between click and work, so its steps must stay in that order.
 */
#include "shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

// The shared starting point. Fields not set here keep the defaults of AppState, and the tooltip
// test relies on them to give the connected line.
AppState paired_state() {
  AppState s;
  s.paired = true;
  s.agency = AgencyView{"Reisebüro Sonnenschein", std::nullopt, std::nullopt};
  s.version = "1.1.7";
  return s;
}

// The flags are listed in the order paired, paused, auto_import, online, agency; swapping two of
// them still compiles, since they are all bool.
struct StatusCase {
  const char* name;
  bool paired;
  bool paused;
  bool auto_import;
  bool online;
  bool agency;
  std::uint64_t pending;
  const char* line;
};

// The order shown by the cases: pairing first, then a pause that counts only with import on, then
// offline or waiting files, then the agency. The paused case has 2 files pending and still reads
// "Pausiert", so a pause outranks the count.
TEST(TrayStatusLine, FirstRuleThatAppliesWins) {
  const StatusCase cases[] = {
      {"not paired beats everything", false, true, true, false, true, 3, "Noch nicht eingerichtet"},
      {"paused", true, true, true, true, true, 2, "Pausiert"},
      {"paused with import off falls through", true, true, false, true, true, 0,
       "Verbunden mit Reisebüro Sonnenschein"},
      {"one file online", true, false, true, true, true, 1, "Überträgt 1 Datei"},
      {"files online", true, false, true, true, true, 4, "Überträgt 4 Dateien"},
      {"online, no agency", true, false, true, true, false, 0, "Verbunden"},
      {"online with agency", true, false, true, true, true, 0, "Verbunden mit Reisebüro Sonnenschein"},
      {"offline, nothing waits", true, false, true, false, true, 0, "Offline, wartet auf Internet"},
      {"offline, one file", true, false, true, false, true, 1, "Offline, 1 Datei warten"},
      {"offline, files", true, false, true, false, true, 7, "Offline, 7 Dateien warten"},
  };
  for (const auto& c : cases) {
    AppState s = paired_state();
    s.paired = c.paired;
    s.paused = c.paused;
    s.auto_import = c.auto_import;
    s.online = c.online;
    // paired_state already sets an agency, so only its absence needs a step here.
    if (!c.agency) s.agency.reset();
    s.pending_uploads = c.pending;
    EXPECT_EQ(tray_status_line(s), c.line) << c.name;
  }
}

// Only 1 takes the singular; 0 is written with the plural form.
TEST(TrayStatusLine, PendingPhraseAndTooltip) {
  EXPECT_EQ(pending_phrase(0), "0 Dateien");
  EXPECT_EQ(pending_phrase(1), "1 Datei");
  EXPECT_EQ(pending_phrase(2), "2 Dateien");
  EXPECT_EQ(tray_tooltip(paired_state()), "Pelora Tessaro 1.1.7: Verbunden mit Reisebüro Sonnenschein");
}

// The update's version matters only while something is loading or ready: Idle with 1.2.0 still
// shows the running 1.1.7 alone. Without a known version the number drops out and the sentence
// stays.
TEST(TrayVersionLine, IdleDownloadingReadyWithAndWithoutVersion) {
  struct Case {
    UpdateState state;
    std::optional<std::string> version;
    const char* line;
  };
  const Case cases[] = {
      {UpdateState::Idle, std::nullopt, "Version 1.1.7"},
      {UpdateState::Idle, "1.2.0", "Version 1.1.7"},
      {UpdateState::Downloading, "1.2.0", "Version 1.1.7 · Update 1.2.0 wird geladen"},
      {UpdateState::Downloading, std::nullopt, "Version 1.1.7 · Update wird geladen"},
      {UpdateState::Ready, "1.2.0", "Version 1.1.7 · Update 1.2.0 wird im nächsten ruhigen Moment installiert"},
      {UpdateState::Ready, std::nullopt, "Version 1.1.7 · Update wird im nächsten ruhigen Moment installiert"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_line("1.1.7", UpdateStatus{c.state, c.version}), c.line);
  }
}

// Separators become "-", so one vector comparison covers both the order and the grouping of the
// menu.
std::vector<std::string> ids(const TrayView& view) {
  std::vector<std::string> out;
  for (const auto& e : view.entries) out.push_back(e.separator ? "-" : e.id);
  return out;
}

// The result points into view.entries, so the view must be a named variable that outlives its use.
const TrayMenuEntry& entry(const TrayView& view, std::string_view id) {
  for (const auto& e : view.entries) {
    if (e.id == id) return e;
  }
  // Static because it is returned by reference. A missing id marks the test failed but lets it go
  // on reading an empty entry instead of a dangling one.
  static const TrayMenuEntry none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

// A copy entry's id is "copy:" followed by the trip's code. The ampersand in C&1 must come through
// unchanged in both id and label.
TEST(TrayView, MenuOrderWithAndWithoutCopyItems) {
  TrayModel model{paired_state(), {{"Rom · AB12 kopieren", "AB12"}, {"Meer & Berge · C&1 kopieren", "C&1"}}};
  const TrayView view = tray_view(model);
  EXPECT_EQ(ids(view), (std::vector<std::string>{"status", "-", "copy:AB12", "copy:C&1", "-", "open", "upload", "pause",
                                                 "-", "version", "quit"}));
  EXPECT_EQ(entry(view, "copy:C&1").label, "Meer & Berge · C&1 kopieren");
  EXPECT_TRUE(entry(view, "copy:AB12").enabled);
  EXPECT_FALSE(entry(view, "status").enabled);
  EXPECT_FALSE(entry(view, "version").enabled);

  // Without trips their separator goes too; otherwise two would stand next to each other.
  model.trips.clear();
  EXPECT_EQ(ids(tray_view(model)),
            (std::vector<std::string>{"status", "-", "open", "upload", "pause", "-", "version", "quit"}));
}

// The model still holds a trip and a pause, so this shows that the view itself hides the code and
// keeps the normal icon, without the caller having to clear either.
TEST(TrayView, NotPairedShowsNoCodesAndDisablesUploadAndPause) {
  TrayModel model{paired_state(), {{"Rom · AB12 kopieren", "AB12"}}};
  model.state.paired = false;
  model.state.paused = true;
  const TrayView view = tray_view(model);
  EXPECT_EQ(ids(view), (std::vector<std::string>{"status", "-", "open", "upload", "pause", "-", "version", "quit"}));
  EXPECT_EQ(entry(view, "status").label, "Noch nicht eingerichtet");
  EXPECT_FALSE(entry(view, "upload").enabled);
  EXPECT_FALSE(entry(view, "pause").enabled);
  EXPECT_FALSE(view.paused_icon);
}

// The label follows paused alone, the entry can be used only with import on, and the icon needs
// both: paused with import off gives "Fortsetzen", disabled, with the normal icon.
TEST(TrayView, PauseEntryAndIcon) {
  struct Case {
    bool paused;
    bool auto_import;
    const char* text;
    bool enabled;
    bool icon;
  };
  const Case cases[] = {
      {false, true, "Pausieren", true, false},
      {true, true, "Fortsetzen", true, true},
      // Import switched off while paused: the normal icon again, and the
      // entry says "Fortsetzen" but cannot be used.
      {true, false, "Fortsetzen", false, false},
  };
  for (const auto& c : cases) {
    TrayModel model{paired_state(), {}};
    model.state.paused = c.paused;
    model.state.auto_import = c.auto_import;
    const TrayView view = tray_view(model);
    EXPECT_EQ(entry(view, "pause").label, c.text);
    EXPECT_EQ(entry(view, "pause").enabled, c.enabled);
    EXPECT_EQ(view.paused_icon, c.icon);
  }
}

// No state exists yet, only the version, so the status entry has no line to show and takes the
// product name.
TEST(TrayView, BeforeTheFirstAnnouncementTheProductNameShows) {
  const TrayView view = initial_tray_view("1.1.7");
  EXPECT_EQ(view.title, "Pelora Tessaro");
  EXPECT_EQ(entry(view, "status").label, "Pelora Tessaro");
  EXPECT_EQ(entry(view, "version").label, "Version 1.1.7");
}

class TrayEvents : public ::testing::Test {
 protected:
  TrayEvents() {
    // Settings and token are written before the core is first asked for, so a core that reads them
    // at its start finds them.
    f.write_settings(R"({"agency":{"name":"Reisebüro Sonnenschein"}})");
    f.write_token("tok-1");
    (void)f.core();
    actions.show_main_window = [this] { calls.push_back("show"); };
    actions.pick_documents = [this] { calls.push_back("pick"); };
    actions.quit = [this] { calls.push_back("quit"); };
    // An empty optional means the copy worked, a text is the reason it did not. The call is
    // recorded first, so failed attempts show in calls as well.
    actions.copy_code = [this](const std::string& code) -> std::optional<std::string> {
      calls.push_back("copy " + code);
      return copy_failure;
    };
    // The slow work waits here until the test plays the task; a refusing
    // pool takes none.
    actions.run_task = [this](std::function<void()> work) {
      // Refused work is dropped with the parameter and never reaches tasks, so run_tasks cannot
      // play it later.
      if (tasks_refused) return false;
      tasks.push_back(std::move(work));
      return true;
    };
  }
  void click(std::string_view id) { handle_tray_menu_event(f.core(), id, actions); }
  // Runs the work the clicks handed off, as the pool would; how many.
  std::size_t run_tasks() {
    // The queue is emptied before the work runs. A task that hands off another one then appends to
    // a fresh vector, not to the one being walked, and the new one waits for the next call.
    auto batch = std::exchange(tasks, {});
    for (auto& work : batch) work();
    return batch.size();
  }
  // Searches the file's text, so it depends on the single space after the colon in the saved JSON.
  // False also covers a setting that was never written.
  bool saved_paused() {
    return test::read_file(f.core().data_dir() / "settings.json").find("\"paused\": true") != std::string::npos;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& n : f.shell.notifications()) out.push_back(n.body);
    return out;
  }

  // Declared first and so destroyed last: queued tasks and actions that refer to the core are gone
  // before it is.
  test::CoreFixture f;
  LogCapture log;
  TrayActions actions;
  std::vector<std::string> calls;
  std::optional<std::string> copy_failure;
  std::vector<std::function<void()>> tasks;
  bool tasks_refused = false;
};

// Upload brings the window up before it opens the dialog, hence the second "show". The status and
// version entries leave no call.
TEST_F(TrayEvents, OpenUploadQuitAndLabels) {
  click("open");
  click("upload");
  click("status");
  click("version");
  click("quit");
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "show", "pick", "quit"}));
  EXPECT_EQ(run_tasks(), 0u) << "the window, the dialog and the exit start from the actions themselves";
}

// The second round starts from what the first one saved: false becomes true, then true becomes
// false.
TEST_F(TrayEvents, PauseFlipsTheSavedSettingOnATask) {
  for (const bool paused : {true, false}) {
    click("pause");
    // The click returned before anything was saved: the disk's sync, the
    // watch's rebuild and the announcement are the task's.
    EXPECT_EQ(f.core().store().lock()->settings.paused, !paused);
    EXPECT_TRUE(f.shell.events_named("state-changed").empty());
    EXPECT_EQ(run_tasks(), 1u);
    EXPECT_EQ(f.core().store().lock()->settings.paused, paused);
    EXPECT_EQ(saved_paused(), paused);
    EXPECT_EQ(f.shell.events_named("state-changed").size(), 1u);
    // Without this the second round would still see the first announcement, and its check for no
    // event before the task would fail.
    f.shell.clear_events();
  }
}

TEST_F(TrayEvents, CopyConfirmsEvenWithNotificationsOff) {
  // The lock is a temporary that ends with this statement, so it is not held when the click and
  // its task need the store.
  f.core().store().lock()->settings.notifications = false;
  click("copy:AB12CD");
  // The clipboard at once, on the clicking thread; the notification later.
  EXPECT_EQ(calls, (std::vector<std::string>{"copy AB12CD"}));
  EXPECT_TRUE(f.shell.notifications().empty());
  EXPECT_EQ(run_tasks(), 1u);
  ASSERT_EQ(f.shell.notifications().size(), 1u);
  EXPECT_EQ(f.shell.notifications()[0].title, "Pelora Tessaro");
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Reisecode AB12CD kopiert"}));
}

// The notification gives the code so that the user can type it, while the technical reason goes to
// the log only.
TEST_F(TrayEvents, AFailedCopyStillTellsTheCode) {
  copy_failure = "clipboard owner went away";
  click("copy:AB12CD");
  EXPECT_EQ(run_tasks(), 1u);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Kopieren ging nicht. Der Reisecode lautet AB12CD"}));
  bool warned = false;
  for (const auto& e : log.entries()) {
    if (e.level == LogLevel::Warn && e.target == log_target::kTray &&
        e.message == "Reisecode not copied: clipboard owner went away")
      warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(TrayEvents, AConfirmationThatCannotBeShownIsLogged) {
  f.shell.refuse_notifications(true);
  click("copy:AB12CD");
  EXPECT_EQ(run_tasks(), 1u);
  bool warned = false;
  for (const auto& e : log.entries()) {
    // A prefix match, because the text after the colon is the shell's own reason.
    if (e.level == LogLevel::Warn && e.message.rfind("copy confirmation not shown: ", 0) == 0) warned = true;
  }
  EXPECT_TRUE(warned);
}

// A refused pause must change neither the setting in memory nor the file, and a refused
// confirmation shows nothing. The copy itself still happens, since it never goes through the pool.
TEST_F(TrayEvents, WorkThePoolNoLongerTakesIsLoggedAndNotDoneInPlace) {
  struct Case {
    const char* id;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"pause", "pause from the tray not done: the program is ending"},
      {"copy:AB12CD", "copy confirmation not done: the program is ending"},
  };
  tasks_refused = true;
  for (const Case& c : cases) {
    click(c.id);
    EXPECT_TRUE(log.contains(LogLevel::Warn, c.logged)) << c.id;
  }
  EXPECT_FALSE(f.core().store().lock()->settings.paused);
  EXPECT_FALSE(saved_paused());
  EXPECT_TRUE(f.shell.notifications().empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"copy AB12CD"})) << "the clipboard is the main thread's own";
}

}  // namespace
}  // namespace tessaro
