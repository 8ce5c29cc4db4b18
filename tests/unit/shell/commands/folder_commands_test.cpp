// The watched-folder commands through the dispatcher, on real folders below
// a sandboxed home folder. A folder the program may not read is made by the
// opener seam: the tests run as root, for whom no mode keeps a folder shut.
#include "shell/commands/folder_commands.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "headless/headless_shell.hpp"
#include "runtime/clock.hpp"
#include "support/command_caller.hpp"
#include "support/recording_events.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Plays the booking program with one fixed folder of origin MyjackTemp. It matches no process and
// detects nothing, so the tests below rest on that folder alone.
class FakeSource final : public Source {
 public:
  explicit FakeSource(fs::path folder) : folder_(std::move(folder)) {}
  [[nodiscard]] std::string_view id() const override { return "fake"; }
  [[nodiscard]] std::string_view label() const override { return "Fake"; }
  [[nodiscard]] std::vector<FolderCandidate> folders() const override {
    return {{folder_, "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp}};
  }
  [[nodiscard]] bool matches_process(std::string_view) const override { return false; }
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>&) const override { return {}; }

 private:
  fs::path folder_;
};

// A paired core whose home holds Downloads, Desktop (no Documents) and the
// office's own folder "Scans"; the booking program leaves its files in
// "myjack" beside it. Downloads is also stored among the own folders, as an
// old settings file may have it.
class FolderCommands : public ::testing::Test {
 protected:
  // The three environment variables are set in the initialiser list, and the folders, the token
  // and the settings are written before create_core runs. A core made earlier would start without
  // them.
  FolderCommands()
      : home_env_("HOME", home.path().native()),
        tmp_env_("TMPDIR", tmp.path().native()),
        config_env_("XDG_CONFIG_HOME", std::nullopt) {
    // "Neuer Ordner" carries a space on purpose: one test lets the dialog answer with it
    // percent-encoded.
    for (const char* name : {"Downloads", "Desktop", "Scans", "Neuer Ordner"})
      fs::create_directories(home.path() / name);
    fs::create_directories(program_folder());
    (void)home.file("notiz.txt", "x");
    (void)data.file("device-token", "tok-1");
    (void)data.file("settings.json", json{{"agency", {{"name", "Reisebüro Sonnenschein"}}},
                                          {"watchFolders", {at("Scans"), at("Downloads")}}}
                                         .dump());
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<FakeSource>(program_folder()));
    core_ = create_core(shell, clock, data.path(), std::move(sources));
    core_->set_events(events);
    // The opener notes each folder before it decides, so a refused folder turns up in opened() as
    // well. The lock lets the opener run on another thread than the test body.
    register_folder_commands(table, [this](const fs::path& folder) {
      std::lock_guard lock(m_);
      opened_.push_back(folder.native());
      if (denied.count(folder.native()) != 0) return std::make_error_code(std::errc::permission_denied);
      return open_folder_for_listing(folder);
    });
  }

  [[nodiscard]] std::string at(std::string_view name) const { return (home.path() / name).native(); }
  [[nodiscard]] fs::path program_folder() const { return tmp.path() / "myjack"; }
  // The raw text, so that a test can show the file was left as it was, down to the formatting;
  // settings() below parses the same file afresh for checks of single values.
  [[nodiscard]] std::string settings_text() const { return test::read_file(data.path() / "settings.json"); }
  [[nodiscard]] json settings() const { return json::parse(settings_text()); }
  // Hands out a copy made under the lock, so the caller can compare it at leisure.
  [[nodiscard]] std::vector<std::string> opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  CommandOutcome call(std::string_view name, const json& args = json::object()) {
    return test::CommandCaller(*core_, table).call(name, args.dump());
  }
  [[nodiscard]] Core& core() { return *core_; }
  // Counts from the making of the fixture on and is not reset between calls: a test with several
  // calls must expect the running total.
  [[nodiscard]] std::size_t published() const { return shell.events_named("state-changed").size(); }

  // The entry of the reply's watchedFolders for `path`, or null.
  static json listed(const json& state, const std::string& path) {
    // Compares the path as text and takes the first hit, so `path` must be in the form the reply
    // uses, without a trailing slash.
    for (const auto& f : state["watchedFolders"]) {
      if (f["path"] == path) return f;
    }
    return nullptr;
  }

  // The order of the members matters. The sandboxes stand before the ScopedEnv members, whose
  // initialisers ask home and tmp for their paths.
  test::Sandbox data;
  test::Sandbox home;
  test::Sandbox tmp;
  test::ScopedEnv home_env_;
  test::ScopedEnv tmp_env_;
  test::ScopedEnv config_env_;
  std::set<std::string> denied;
  HeadlessShell shell;
  FakeClock clock;
  test::RecordingCoreEvents events;
  CommandTable table;

 private:
  std::mutex m_;
  std::vector<std::string> opened_;
  // Declared last and so released first, while the shell, clock and events handed to it still
  // exist.
  std::shared_ptr<Core> core_;
};

// The cases share one fixture, and the file and the counters are compared with their state before
// the first case. A case that did change something would thus make the later ones fail too.
TEST_F(FolderCommands, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    // Left empty for the commands that take their folder or key from the arguments and show no
    // dialog.
    std::optional<std::string> dialog;  // the folder the dialog answers
    std::string denied;                 // a folder the program may not read
    const char* command;
    json args;
    std::string sentence;
  };
  const Case cases[] = {
      {"a relative path", "Scans", "", "add_watch_folder", json::object(),
       "Dieser Ordner kann nicht überwacht werden."},
      {"vanished before the answer", at("Weg"), "", "add_watch_folder", json::object(),
       "Dieser Ordner kann nicht überwacht werden."},
      {"a file, not a folder", at("notiz.txt"), "", "add_watch_folder", json::object(),
       "Dieser Ordner kann nicht überwacht werden."},
      {"another computer's address", "file://nas/freigabe", "", "add_watch_folder", json::object(),
       "Dieser Ordner kann nicht überwacht werden."},
      {"another scheme", "smb://nas/freigabe", "", "add_watch_folder", json::object(),
       "Dieser Ordner kann nicht überwacht werden."},
      {"Downloads picked, not readable", "file://" + at("Downloads"), at("Downloads"), "add_watch_folder",
       json::object(),
       "Pelora Tessaro darf den Ordner „Downloads“ nicht lesen. Bitte prüfen Sie die Zugriffsrechte des Ordners und "
       "schalten Sie ihn dann hier ein."},
      {"the booking program's folder",
       std::nullopt,
       "",
       "remove_watch_folder",
       {{"path", program_folder().native() + "/"}},
       "Hier legt Ihr Buchungsprogramm die Unterlagen ab. Dieser Ordner wird immer überwacht."},
      {"Downloads, also stored as an own folder",
       std::nullopt,
       "",
       "remove_watch_folder",
       {{"path", at("Downloads")}},
       "Diesen Ordner schalten Sie mit seinem Schalter aus."},
      {"the home folder",
       std::nullopt,
       "",
       "remove_watch_folder",
       {{"path", home.path().native() + "//"}},
       "Diesen Ordner schalten Sie mit seinem Schalter aus."},
      {"the label in place of the key",
       std::nullopt,
       "",
       "set_folder",
       {{"id", "Downloads"}, {"on", true}},
       "Diesen Ordner gibt es auf diesem Computer nicht."},
      {"no key",
       std::nullopt,
       "",
       "set_folder",
       {{"id", ""}, {"on", false}},
       "Diesen Ordner gibt es auf diesem Computer nicht."},
      {"the desktop, not readable",
       std::nullopt,
       at("Desktop"),
       "set_folder",
       {{"id", "desktop"}, {"on", true}},
       "Pelora Tessaro darf den Ordner „Schreibtisch“ nicht lesen. Bitte prüfen Sie die Zugriffsrechte des Ordners "
       "und schalten Sie ihn dann hier ein."},
  };
  const std::string settings_before = settings_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Replaces the whole set, so a folder shut in one case is readable again in the next.
    denied = {c.denied};
    if (c.dialog) shell.script_folder_answer(c.dialog);

    const CommandOutcome outcome = call(c.command, c.args);

    EXPECT_TRUE(outcome.refused());
    EXPECT_EQ(outcome.text(), c.sentence);
    EXPECT_EQ(settings_text(), settings_before);
    EXPECT_EQ(published(), 0u);
    EXPECT_TRUE(events.restarts().empty());
    // Only the cases with a shut folder get as far as the access check with a refusal. The last
    // folder opened must be that one, and the log line carries the system's reason, while the page
    // gets the sentence with the folder's label.
    if (!c.denied.empty()) {
      EXPECT_EQ(opened().back(), c.denied);
      EXPECT_TRUE(log.contains(LogLevel::Info, "no access to a watched folder: permission denied"));
    }
  }
}

// Cancelling is not a refusal: the page gets the current state back, as after a success, but no
// save, no restart and no published state follow.
TEST_F(FolderCommands, ACancelledDialogRepliesTheStateAndChangesNothing) {
  const std::string before = settings_text();
  const CommandOutcome outcome = call("add_watch_folder");  // nothing scripted: cancelled
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_EQ(json::parse(outcome.text())["paired"], true);
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(published(), 0u);
  EXPECT_TRUE(events.restarts().empty());
}

// The title is noted for each dialog shown, whether it is answered or cancelled, hence two equal
// entries for two calls.
TEST_F(FolderCommands, TheFolderDialogIsTitledForWatchingAFolder) {
  shell.script_folder_answer(at("Downloads"));
  (void)call("add_watch_folder");
  (void)call("add_watch_folder");  // cancelled
  EXPECT_EQ(shell.dialog_titles(), (std::vector<std::string>{"Ordner überwachen", "Ordner überwachen"}));
}

// A shell that drops the dialog's callback without calling it, as one that
// cannot show the dialog or is ending may.
class DroppingShell final : public Shell {
 protected:
  void emit_impl(std::optional<std::string>, std::string_view, std::string) override {}
  void post_impl(std::function<void()>) override {}
  std::optional<std::string> notify_impl(const std::string&, const std::string&) override { return std::nullopt; }
  // Clearing `done` destroys the callback together with all it holds. The command has to notice
  // that from the destruction alone, as no call will ever come; otherwise it would wait without
  // end and this test would hang.
  void pick_folder_impl(std::string, std::function<void(std::optional<std::string>)> done) override { done = nullptr; }
};

// Uses a second core on the same data folder but with the dropping shell. The shell is declared
// first, so it outlives the core that refers to it.
TEST_F(FolderCommands, ADialogThatNeverAnswersCountsAsCancelled) {
  DroppingShell dropping;
  auto other = create_core(dropping, clock, data.path());
  const CommandOutcome outcome = test::CommandCaller(*other, table).call("add_watch_folder");
  EXPECT_FALSE(outcome.refused()) << outcome.text();
}

TEST_F(FolderCommands, PickingABuiltInFolderSwitchesItOn) {
  // The second round must leave a single "downloads" in optionalFolders, yet it checks access,
  // restarts and publishes once more. That gives the totals of two after the loop.
  for (int round = 0; round < 2; ++round) {  // the second time it is on already
    SCOPED_TRACE(round);
    shell.script_folder_answer("file://" + at("Downloads") + "/");
    const CommandOutcome outcome = call("add_watch_folder");
    ASSERT_FALSE(outcome.refused()) << outcome.text();
    EXPECT_EQ(settings()["optionalFolders"], json::array({"downloads"}));
    // The old entry for Downloads among the own folders stays in the file. In the reply the
    // built-in folder wins over it: the entry's kind is "optional", not "own".
    EXPECT_EQ(settings()["watchFolders"], json::array({at("Scans"), at("Downloads")}));
    const json entry = listed(json::parse(outcome.text()), at("Downloads"));
    EXPECT_EQ(entry["kind"], "optional");
    EXPECT_EQ(entry["on"], true);
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{at("Downloads"), at("Downloads")}));
  EXPECT_EQ(events.restarts().size(), 2u);
  EXPECT_EQ(published(), 2u);
}

TEST_F(FolderCommands, PickingAFolderWatchedAlreadyChangesNothing) {
  const std::string before = settings_text();
  // Three spellings of folders that are watched already: a trailing slash, a file address with the
  // host "localhost", and the booking program's folder. "localhost" counts as this computer,
  // whereas the host "nas" is refused above.
  for (const std::string& answer : {at("Scans") + "/", "file://localhost" + at("Scans"), program_folder().native()}) {
    SCOPED_TRACE(answer);
    shell.script_folder_answer(answer);
    const CommandOutcome outcome = call("add_watch_folder");
    ASSERT_FALSE(outcome.refused()) << outcome.text();
  }
  // Unlike picking a built-in folder again, picking one of these causes neither a save nor a
  // restart.
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(published(), 0u);
  EXPECT_TRUE(events.restarts().empty());
}

TEST_F(FolderCommands, ANewFolderIsAddedAtTheEndOfTheOwnFolders) {
  // "%20" must be decoded to a space before the folder is looked up: "Neuer%20Ordner" itself does
  // not exist on the disk.
  shell.script_folder_answer("file://" + home.path().native() + "/Neuer%20Ordner");
  const CommandOutcome outcome = call("add_watch_folder");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  // The new path goes behind the two stored ones, in decoded form; its last part, "Neuer Ordner",
  // also serves as the label checked below.
  EXPECT_EQ(settings()["watchFolders"], json::array({at("Scans"), at("Downloads"), at("Neuer Ordner")}));
  const json entry = listed(json::parse(outcome.text()), at("Neuer Ordner"));
  EXPECT_EQ(entry["kind"], "own");
  EXPECT_EQ(entry["label"], "Neuer Ordner");
  EXPECT_EQ(entry["on"], true);
  ASSERT_EQ(events.restarts().size(), 1u);
  EXPECT_EQ(published(), 1u);
  EXPECT_TRUE(opened().empty()) << "an own folder needs no access check";
}

TEST_F(FolderCommands, RemovingTakesEveryStoredFormOfTheFolderAndKeepsTheOthers) {
  {
    // The block ends the lock on the store before the command runs, since the command works on the
    // same settings.
    auto store = core().store().lock();
    // Scans is stored twice, once plain and once with "//", and the request names it with a single
    // "/". All three count as the same folder, so both entries go and the other two keep their
    // order.
    store->settings.watch_folders = {at("Scans"), "/srv/ablage", at("Scans") + "//", "/srv/eingang"};
  }
  const CommandOutcome outcome = call("remove_watch_folder", {{"path", at("Scans") + "/"}});
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_EQ(settings()["watchFolders"], json::array({"/srv/ablage", "/srv/eingang"}));
  // listed() gives a JSON null when no entry has the path, which compares equal to nullptr.
  EXPECT_EQ(listed(json::parse(outcome.text()), at("Scans")), nullptr);
  EXPECT_EQ(events.restarts().size(), 1u);
  EXPECT_EQ(published(), 1u);
}

TEST_F(FolderCommands, RemovingAFolderThatIsNotListedStillSavesAndPublishes) {
  // The removal leaves the list as it was, so the content of the file could not show a save. With
  // the file deleted first, its return proves one, and its two folders come from the settings the
  // core holds in memory.
  fs::remove(data.path() / "settings.json");
  const CommandOutcome outcome = call("remove_watch_folder", {{"path", "/nirgends"}});
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_EQ(settings()["watchFolders"], json::array({at("Scans"), at("Downloads")}));
  EXPECT_EQ(events.restarts().size(), 1u);
  EXPECT_EQ(published(), 1u);
}

TEST_F(FolderCommands, SetFolderChecksAccessOnlyToSwitchAnExistingFolderOn) {
  struct Case {
    const char* id;
    bool on;
    // Holds only what this one case opened; the loop cuts it out of the running list by the length
    // noted before the call.
    std::vector<std::string> opened;  // what the check read
    json optional_folders;
  };
  // The cases build on each other and must keep their order. The list of switched-on folders goes
  // from ["downloads"] to ["downloads","documents"], then twice ["documents"], and last
  // ["documents","home"]: a new key is added at the end, and switching off opens no folder.
  const Case cases[] = {
      {"downloads", true, {at("Downloads")}, {"downloads"}},
      // Documents does not exist: switched on without asking.
      {"documents", true, {}, {"downloads", "documents"}},
      {"downloads", false, {}, {"documents"}},
      {"downloads", false, {}, {"documents"}},  // off already: the same work again
      {"home", true, {home.path().native()}, {"documents", "home"}},
  };
  std::size_t rounds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.on ? " on" : " off"));
    const std::size_t opened_before = opened().size();
    const CommandOutcome outcome = call("set_folder", {{"id", c.id}, {"on", c.on}});
    ASSERT_FALSE(outcome.refused()) << outcome.text();
    ++rounds;
    const auto all = opened();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(opened_before), all.end()), c.opened);
    EXPECT_EQ(settings()["optionalFolders"], c.optional_folders);
    // One published state for each call, also for the fourth, which switches off a folder that is
    // off already.
    EXPECT_EQ(published(), rounds);
  }
}

// Tests the real opener, which the fixture above only wraps. Success is an empty error code and
// converts to false; an empty folder is as good as a full one. A missing folder and a plain file
// each give their own error.
TEST(OpenFolderForListing, TheOpeningDecides) {
  test::Sandbox box;
  const fs::path file = box.file("x.pdf", "%PDF-");
  fs::create_directories(box.path() / "leer");
  EXPECT_FALSE(open_folder_for_listing(box.path()));
  EXPECT_FALSE(open_folder_for_listing(box.path() / "leer"));
  EXPECT_EQ(open_folder_for_listing(box.path() / "weg"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_folder_for_listing(file), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tessaro
