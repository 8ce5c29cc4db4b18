/*
 * Builds the list of watched folders from three inputs (a fake source, the default folders below a
 * sandboxed home, and the settings in the Store) and compares the result as lines of text. The
 * plain tests need no core; the fixture tests fill the Store first and then ask the core for its
 * list. A recording event sink and a headless shell show which watch restarts and "state-changed"
 * events followed. Tests drop the Store lock before calling into the core, because the restart
 * handler installed by watch_restarts takes that lock too.
 */
#include "core/watched_folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/core.hpp"
#include "core/folder_settings.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "headless/headless_shell.hpp"
#include "runtime/clock.hpp"
#include "support/recording_events.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// A source that only offers folders: it matches no process and detects nothing, so the folder list
// is its only influence on a result. folders() returns a copy, so repeated calls give the same
// list.
class FakeSource final : public Source {
 public:
  explicit FakeSource(std::vector<FolderCandidate> folders) : folders_(std::move(folders)) {}
  [[nodiscard]] std::string_view id() const override { return "fake"; }
  [[nodiscard]] std::string_view label() const override { return "Fake"; }
  [[nodiscard]] std::vector<FolderCandidate> folders() const override { return folders_; }
  [[nodiscard]] bool matches_process(std::string_view) const override { return false; }
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>&) const override { return {}; }

 private:
  std::vector<FolderCandidate> folders_;
};

// The switch has no default, so a compiler can warn when an enumerator is added. "?" is reached
// only by a value outside the three cases.
std::string kind_name(FolderKind k) {
  switch (k) {
    case FolderKind::Program: return "program";
    case FolderKind::Optional: return "optional";
    case FolderKind::Own: return "own";
  }
  return "?";
}

// One entry as a line, so a failing comparison shows the whole list.
std::string row(const WatchedFolder& f) {
  // The path is printed from its native bytes, not tidied up, so a trailing slash or an invalid
  // byte stays visible in the comparison. An own folder given as "/x/." reads "own /x/. [x] - on
  // watched-folder", with "-" standing for the missing id.
  return fmt::format("{} {} [{}] {} {} {}", kind_name(f.kind), f.path.native(), f.label, f.id.value_or("-"),
                     f.on ? "on" : "off", document_origin_name(f.origin));
}

// Keeps the order of the list, so a comparison of rows checks the order of the folders as well as
// their content.
std::vector<std::string> rows(const std::vector<WatchedFolder>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(row(f));
  return out;
}

// An enabled folder has no kind, id or switch to print: "/data/scans [scans] watched-folder".
std::string row(const EnabledFolder& f) {
  return fmt::format("{} [{}] {}", f.path.native(), f.label, document_origin_name(f.origin));
}

std::vector<std::string> rows(const std::vector<EnabledFolder>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(row(f));
  return out;
}

// A core whose home and temporary folders are sandboxes of their own, with
// one booking-program source giving `program` folders.
class WatchedFoldersTest : public ::testing::Test {
 protected:
  // The user directories are looked up below the sandboxed home folder.
  WatchedFoldersTest()
      : home_env_("HOME", home_.path().native()),
        tmp_env_("TMPDIR", tmp_.path().native()),
        config_env_("XDG_CONFIG_HOME", std::nullopt) {}

  // The core is made at the first call and kept, so `program` counts only then; later calls ignore
  // it and return the same core. A test that wants program folders must therefore call this with
  // them before pair() or watch_restarts(), which call it without any.
  Core& core(std::vector<FolderCandidate> program = {}) {
    if (!core_) {
      std::vector<std::unique_ptr<Source>> sources;
      sources.push_back(std::make_unique<FakeSource>(std::move(program)));
      core_ = create_core(shell_, clock_, data_.path(), std::move(sources));
      core_->set_events(events_);
    }
    return *core_;
  }

  // Sets both halves of a pairing, the token and the agency; with either one missing,
  // folders_to_watch gives an empty list.
  void pair() {
    set_device_token(core(), "tok-1");
    core().store().lock()->settings.agency = Agency{"Reisebüro Sonnenschein", std::nullopt, std::nullopt, std::nullopt};
  }

  // Notes, with each restart of the watch, the "state-changed" events sent
  // before it. The restart reads the Store, as a real watch must never do:
  // should the caller still hold the Store lock, the test hangs here
  // instead of passing.
  void watch_restarts() {
    // Must run before the first restart, or the indexes of states_before_ no longer match those of
    // events_.restarts().
    Core& c = core();
    // The reference to the core stays valid because core_ keeps it alive for the whole test.
    events_.on_restart_folder_watch = [this, &c](const std::vector<EnabledFolder>& /*folders*/) {
      (void)c.store().lock()->settings.paused;
      // Taken inside the restart, so the count shows the order: 0 at the first switch means that
      // the restart came before the first publishing.
      states_before_.push_back(shell_.events_named("state-changed").size());
    };
  }

  [[nodiscard]] std::string home() const { return home_.path().native(); }
  [[nodiscard]] std::string tmp() const { return tmp_.path().native(); }

  // The order of the members matters. The sandboxes stand before the environment guards, whose
  // initializers read their paths, and core_ stands last, so that it is released before the shell,
  // the clock and the events it was given.
  test::Sandbox data_;
  test::Sandbox home_;
  test::Sandbox tmp_;
  test::ScopedEnv home_env_;
  test::ScopedEnv tmp_env_;
  // Without a value for XDG_CONFIG_HOME the user directories are looked up in .config below HOME,
  // which is where the tests write user-dirs.dirs; a value from the real environment would lead
  // the lookup out of the sandbox.
  test::ScopedEnv config_env_;
  HeadlessShell shell_;
  FakeClock clock_;
  test::RecordingCoreEvents events_;
  std::vector<std::size_t> states_before_;  // "state-changed" events sent before each restart
  std::shared_ptr<Core> core_;
};

// Paths are compared by their components as written: doubled slashes, trailing slashes and "."
// after the start do not count. ".." is kept, so "/data/scans/.." is not "/data", and a leading
// "." is kept as well, so "./data" is not "data". Letter case counts, and bytes are compared raw:
// the byte E9 differs from the replacement character that would stand for it in text.
TEST(SamePath, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/data/scans", "/data/scans", true},
      {"/data//scans", "/data/scans", true},
      {"//data/scans", "/data/scans", true},
      {"/data/scans/", "/data/scans", true},
      {"/data/scans//", "/data/scans", true},
      {"/data/./scans", "/data/scans", true},
      {"/data/scans/.", "/data/scans", true},
      {"/data/scans/./", "/data/scans", true},
      {"/.", "/", true},
      {"//", "/", true},
      {"data/scans/", "data/scans", true},
      {"/data/../scans", "/data/../scans", true},
      {"/data/caf\xE9", "/data//caf\xE9/", true},
      {"/Data/Scans", "/data/scans", false},
      {"/data/../scans", "/scans", false},
      {"/data/scans/..", "/data", false},
      {"data/scans", "/data/scans", false},
      {"./data", "data", false},
      {"/data/scans", "/data/scans2", false},
      {"/data/scans", "/data/scans/x", false},
      {"/data/scans", "/data/scan/s", false},
      {"/data/caf\xE9", "/data/caf\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    // Checked in both directions, as the answer must not depend on which path comes first.
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// The sandboxed home holds no user-dirs.dirs here, so the English folder names apply while the
// labels are German. Downloads has an origin of its own; the other three share "watched-folder".
TEST_F(WatchedFoldersTest, DefaultFoldersLieBelowHome) {
  std::vector<std::string> got;
  for (const auto& d : default_folders()) {
    got.push_back(fmt::format("{} {} [{}] {}", d.id, d.path.native(), d.label, document_origin_name(d.origin)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     fmt::format("downloads {}/Downloads [Downloads] downloads", home()),
                     fmt::format("desktop {}/Desktop [Schreibtisch] watched-folder", home()),
                     fmt::format("documents {}/Documents [Dokumente] watched-folder", home()),
                     fmt::format("home {} [Benutzerordner] watched-folder", home()),
                 }));
}

// A German desktop names its folders in the XDG user directories; ids and
// labels stay, and a key that names no folder keeps the English name.
TEST_F(WatchedFoldersTest, DefaultFoldersFollowTheUserDirectories) {
  struct Case {
    const char* name;
    std::string file;
    std::string downloads, desktop, documents;  // below the home folder unless absolute
  };
  // A key falls back to the English name in several ways: it is missing, its value is "$HOME"
  // itself (the switched-off form), its value has no quotes, or it climbs out with "..". An
  // absolute path such as "/daten/Büro" is taken as it stands.
  const Case cases[] = {
      {"German",
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       "Downloads", "Schreibtisch", "Dokumente"},
      {"absolute, one switched off, one missing", "XDG_DOCUMENTS_DIR=\"/daten/Büro\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\n",
       "Downloads", "Desktop", "/daten/Büro"},
      {"a download folder of its own", "XDG_DOWNLOAD_DIR=\"$HOME/Eingang\"\n", "Eingang", "Desktop", "Documents"},
      {"lines that are not followed", "XDG_DESKTOP_DIR=Schreibtisch\nXDG_DOWNLOAD_DIR=\"$HOME/../x\"\n", "Downloads",
       "Desktop", "Documents"},
      {"no file", "", "Downloads", "Desktop", "Documents"},
  };
  const fs::path file = home_.path() / ".config/user-dirs.dirs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the file of the case before, which would otherwise still apply in the "no file"
    // case. The error code overload keeps the first round, where there is nothing to remove, from
    // throwing.
    fs::remove(file, ec);
    if (!c.file.empty()) home_.file(".config/user-dirs.dirs", c.file);
    // Completes an expected name to a full path: "Eingang" becomes home() + "/Eingang", while
    // "/daten/Büro" stays.
    const auto at = [&](const std::string& p) { return p.starts_with('/') ? p : home() + "/" + p; };
    std::vector<std::string> got;
    for (const auto& d : default_folders()) {
      got.push_back(fmt::format("{} {} [{}] {}", d.id, d.path.native(), d.label, document_origin_name(d.origin)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       fmt::format("downloads {} [Downloads] downloads", at(c.downloads)),
                       fmt::format("desktop {} [Schreibtisch] watched-folder", at(c.desktop)),
                       fmt::format("documents {} [Dokumente] watched-folder", at(c.documents)),
                       fmt::format("home {} [Benutzerordner] watched-folder", home()),
                   }));
  }
}

// Equal paths are dropped within one source and across sources: "/opt/a/tmp/" repeats an entry of
// its own source, "/opt/b/." one of the source before. The first entry keeps its path, label and
// origin; nothing is merged from the later one.
TEST(ProgramFolders, SourceOrderAndTheFirstOfEqualPathsWins) {
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<FakeSource>(std::vector<FolderCandidate>{
      {"/opt/a/tmp", "A", DocumentOrigin::MyjackTemp},
      {"/opt/a/tmp/", "A again", DocumentOrigin::SystemTemp},
      {"/opt/b", "B", DocumentOrigin::MyjackTemp},
  }));
  sources.push_back(std::make_unique<FakeSource>(std::vector<FolderCandidate>{
      {"/opt/b/.", "B again", DocumentOrigin::SystemTemp},
      {"/tmp", "System", DocumentOrigin::SystemTemp},
  }));
  std::vector<std::string> got;
  for (const auto& f : program_folders(sources)) {
    got.push_back(fmt::format("{} [{}] {}", f.path.native(), f.label, document_origin_name(f.origin)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/opt/a/tmp [A] myjack-temp",
                     "/opt/b [B] myjack-temp",
                     "/tmp [System] system-temp",
                 }));
}

// Program folders come first and win over a default or own folder with the
// same path; an own folder that is a default folder is only the optional
// folder, with its switch.
TEST_F(WatchedFoldersTest, ListMergesProgramOptionalAndOwnFolders) {
  Core& c = core({
      {tmp(), "Temporärer Ordner", DocumentOrigin::SystemTemp},
      {home() + "/Desktop", "Ablage", DocumentOrigin::MyjackTemp},
  });
  {
    // The block ends the lock before watched_folders is called. Of the ten own folders four drop
    // out: two repeat "/data/scans/" in other spellings, one is the home folder, which stays an
    // optional folder and off, and one is the temporary folder of the program.
    auto store = c.store().lock();
    store->settings.optional_folders = {"documents"};
    store->settings.watch_folders = {
        "/data/scans/", "/data/scans", "/data//scans/.", home() + "/",    tmp() + "/.",
        "/x/.",         "/",           "/data/..",       "/data/caf\xE9", "/Data/Scans",
    };
  }
  const auto list = watched_folders(c);
  // An own folder keeps its first spelling and takes its last component as label, so
  // "/data/scans/" becomes "scans". "/" and "/data/.." have no such name and show the whole path.
  // The invalid byte E9 stays in the path but becomes U+FFFD in the label. The optional desktop is
  // absent because a program folder has its path.
  EXPECT_EQ(rows(list), (std::vector<std::string>{
                            fmt::format("program {} [Temporärer Ordner] - on system-temp", tmp()),
                            fmt::format("program {}/Desktop [Ablage] - on myjack-temp", home()),
                            fmt::format("optional {}/Downloads [Downloads] downloads off downloads", home()),
                            fmt::format("optional {}/Documents [Dokumente] documents on watched-folder", home()),
                            fmt::format("optional {} [Benutzerordner] home off watched-folder", home()),
                            "own /data/scans/ [scans] - on watched-folder",
                            "own /x/. [x] - on watched-folder",
                            "own / [/] - on watched-folder",
                            "own /data/.. [/data/..] - on watched-folder",
                            "own /data/caf\xE9 [caf\xEF\xBF\xBD] - on watched-folder",
                            "own /Data/Scans [Scans] - on watched-folder",
                        }));

  // Two program, three optional and six own folders; stopping here on another size keeps list[9]
  // below within range.
  ASSERT_EQ(list.size(), 11u);
  // The view carries readable text: the byte E9 is replaced in its path too, so the real path
  // cannot be won back from a view.
  const auto view = watched_folder_view(list[9]);
  EXPECT_EQ(view.path, "/data/caf\xEF\xBF\xBD");
  EXPECT_EQ(view.kind, FolderKind::Own);
  EXPECT_FALSE(view.id.has_value());
}

// Ids must match exactly, so "Downloads" and "downloads " switch nothing on. A repeated id counts
// once, an unknown one such as "zzz" is passed over, and the result follows the order of the
// default folders: {"home", "desktop"} gives desktop, then home.
TEST_F(WatchedFoldersTest, OptionalFolderIsOnExactlyWhileItsIdIsListed) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> on;
  };
  const Case cases[] = {
      {{}, {}},
      {{"downloads", "downloads"}, {"downloads"}},
      {{"Downloads", "downloads "}, {}},
      {{"home", "desktop"}, {"desktop", "home"}},
      {{"zzz", "documents"}, {"documents"}},
  };
  Core& c = core();
  for (const auto& k : cases) {
    c.store().lock()->settings.optional_folders = k.ids;
    std::vector<std::string> on;
    for (const auto& f : watched_folders(c)) {
      // This core has neither program nor own folders, so all entries are optional ones, and the
      // check stands before the id is dereferenced.
      ASSERT_EQ(f.kind, FolderKind::Optional);
      if (f.on) on.push_back(*f.id);
    }
    EXPECT_EQ(on, k.on) << fmt::format("{}", fmt::join(k.ids, ","));
  }
}

// Three questions with different answers: watched_folders lists all folders, enabled_watch_folders
// those switched on, and folders_to_watch the same ones, but only with token and agency present,
// not paused and with automatic import on. Four of the five cases break one condition at a time.
TEST_F(WatchedFoldersTest, WatchedOnlyWhilePairedUnpausedAndImporting) {
  struct Case {
    const char* name;
    bool token;
    bool agency;
    bool paused;
    bool auto_import;
    bool watched;
  };
  const Case cases[] = {
      {"paired", true, true, false, true, true},
      {"paused", true, true, true, true, false},
      {"automatic import off", true, true, false, false, false},
      {"no token", false, true, false, true, false},
      {"no agency", true, false, false, true, false},
  };
  // Has to come before watch_restarts(), whose own call of core() would otherwise make a core
  // without the program folder.
  Core& c = core({{tmp(), "Temp", DocumentOrigin::SystemTemp}});
  c.store().lock()->settings.optional_folders = {"downloads"};
  c.store().lock()->settings.watch_folders = {"/data/scans"};
  const std::vector<std::string> enabled = {
      fmt::format("{} [Temp] system-temp", tmp()),
      fmt::format("{}/Downloads [Downloads] downloads", home()),
      "/data/scans [scans] watched-folder",
  };
  watch_restarts();
  for (const auto& k : cases) {
    set_device_token(c, k.token ? std::optional<std::string>("tok-1") : std::nullopt);
    {
      auto store = c.store().lock();
      auto& s = store->settings;
      s.agency = k.agency ? std::optional<Agency>(Agency{"Reisebüro Sonnenschein", {}, {}, {}}) : std::nullopt;
      s.paused = k.paused;
      s.auto_import = k.auto_import;
    }
    const auto expected = k.watched ? enabled : std::vector<std::string>{};
    EXPECT_EQ(rows(enabled_watch_folders(c)), enabled) << k.name;
    EXPECT_EQ(rows(folders_to_watch(c)), expected) << k.name;
    // One program folder, four optional ones and one own folder, whatever the pairing state or the
    // pause says.
    EXPECT_EQ(watched_folders(c).size(), 6u) << k.name;

    // A state that watches nothing still sends a restart, with an empty list. The recorder keeps
    // the restarts of all cases, so the one made here is the last.
    restart_watchers(c);
    const auto restarts = events_.restarts();
    ASSERT_FALSE(restarts.empty()) << k.name;
    EXPECT_EQ(rows(restarts.back()), expected) << k.name;
  }
}

TEST_F(WatchedFoldersTest, RestartWithNoEventsWiredDoesNothing) {
  // A core no composition root wired hears nothing, and nothing breaks.
  std::shared_ptr<Core> bare = create_core(shell_, clock_, data_.path());
  // Paired first, so that a missing pairing cannot be the reason for the silence. events_ is never
  // given to this core, but shell_ is, so a published state would show up there.
  set_device_token(*bare, "tok-1");
  bare->store().lock()->settings.agency = Agency{"Reisebüro Sonnenschein", std::nullopt, std::nullopt, std::nullopt};
  restart_watchers(*bare);
  EXPECT_TRUE(events_.calls().empty());
  EXPECT_TRUE(shell_.events().empty());
}

// One switch changes the Store, saves the settings, restarts the watch and only then publishes the
// state. The test reads all four places after switching off and again after switching on.
TEST_F(WatchedFoldersTest, SwitchingAnOptionalFolderSavesRestartsThenPublishes) {
  pair();
  Core& c = core();
  // The id is listed twice around an unknown one: switching off must remove both copies and leave
  // "zzz" alone.
  c.store().lock()->settings.optional_folders = {"downloads", "zzz", "downloads"};
  watch_restarts();
  // Reads the ids back from the disk, not from the Store. An unreadable file gives "<unreadable>",
  // which makes the comparison fail instead of dereferencing an error.
  const auto saved_ids = [&] {
    const std::string text = test::read_file(data_.path() / "settings.json");
    auto settings = deserialize_settings(text);
    EXPECT_TRUE(settings.ok()) << text;
    return settings ? settings->optional_folders : std::vector<std::string>{"<unreadable>"};
  };
  const std::string downloads = fmt::format("{}/Downloads [Downloads] downloads", home());

  {
    // A capture per block, so that the size check counts only the lines of this one switch.
    LogCapture log;
    set_optional_folder(c, "downloads", false);
    EXPECT_EQ(c.store().lock()->settings.optional_folders, std::vector<std::string>{"zzz"});
    EXPECT_EQ(saved_ids(), std::vector<std::string>{"zzz"});
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Info);
    EXPECT_EQ(entries[0].target, "pelora_tessaro_lib::core");
    EXPECT_EQ(entries[0].message, "optional folder downloads switched off");
  }
  ASSERT_EQ(events_.restarts().size(), 1u);
  // "zzz" is still listed but names no folder, so nothing is left to watch.
  EXPECT_TRUE(events_.restarts()[0].empty());
  EXPECT_EQ(states_before_[0], 0u);
  ASSERT_EQ(shell_.events_named("state-changed").size(), 1u);

  {
    LogCapture log;
    set_optional_folder(c, "downloads", true);
    // The id is added at the end, behind the one that stayed.
    EXPECT_EQ(c.store().lock()->settings.optional_folders, (std::vector<std::string>{"zzz", "downloads"}));
    EXPECT_EQ(saved_ids(), (std::vector<std::string>{"zzz", "downloads"}));
    EXPECT_TRUE(log.contains(LogLevel::Info, "optional folder downloads switched on"));
  }
  ASSERT_EQ(events_.restarts().size(), 2u);
  EXPECT_EQ(rows(events_.restarts()[1]), std::vector<std::string>{downloads});
  // One event, that of the first switch, had been sent when the second restart came; the second
  // event follows it.
  EXPECT_EQ(states_before_[1], 1u);
  const auto events = shell_.events_named("state-changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].payload.find(R"("kind":"optional","id":"downloads","on":true)"), std::string::npos)
      << events[1].payload;

  // Switching on a folder that is already on adds no second copy of its id.
  set_optional_folder(c, "downloads", true);
  EXPECT_EQ(c.store().lock()->settings.optional_folders, (std::vector<std::string>{"zzz", "downloads"}));
}

}  // namespace
}  // namespace tessaro
