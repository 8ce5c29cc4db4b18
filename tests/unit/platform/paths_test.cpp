/*
 * Pins down how the per-user folders are chosen from the environment, how the text of
 * user-dirs.dirs is parsed, and how a private folder is made or refused. The folder tests set
 * variables through ScopedEnv, call the functions while those guards live, and compare with paths
 * built from the app id. The parser tests turn a UserDirs into one line with shown(), so a single
 * string covers three optional paths. The remaining tests work on real files in a sandbox and read
 * the mode bits back from disk. The environment belongs to the whole process, so a guard must
 * outlive the calls that depend on it.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "support/file_modes.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) one environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before anything is changed, since the pointer from
  // getenv may no longer hold once setenv or unsetenv has run. An empty string sets an empty
  // variable, which the tests keep apart from nullopt for an unset one.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Brings back the exact earlier state: a variable that did not exist is removed again rather
  // than left empty, so later tests see the environment they would have had.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer without a copy, so the name must outlive the guard; the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Asks the user database by uid and so ignores HOME, which gives an expected value that does not
// depend on the variable under test.
fs::path user_database_home() { return ::getpwuid(::getuid())->pw_dir; }

// The uid keeps users apart in a temporary folder they may share: for uid 1000 the name is the app
// id followed by "-1000".
std::string uid_suffix() { return std::string(build::APP_ID) + "-" + std::to_string(::getuid()); }

// One row: five variables to set or unset, then the three folders expected from them. Rows are
// filled by position, so a new field must keep its place in each of them.
struct DirCase {
  const char* name;
  std::optional<std::string> data_home, state_home, runtime, home, tmp;
  fs::path data, log, run;
};

TEST(Paths, FollowXdgVariablesElseTheHomeFolder) {
  const fs::path app = build::APP_ID;
  // An empty or relative XDG value counts as unset: "" and "x/data" both end at .local/share below
  // the home folder. The uid joins the name only where the runtime folder falls back to the
  // temporary folder; with XDG_RUNTIME_DIR set to /run/user/1000 the plain app id is enough.
  const DirCase cases[] = {
      {"xdg set", "/x/data", "/x/state", "/run/user/1000", "/home/anna", "/var/tmp/anna", "/x/data" / app,
       "/x/state" / app, "/run/user/1000" / app},
      {"xdg unset", std::nullopt, std::nullopt, std::nullopt, "/home/anna", "/var/tmp/anna",
       "/home/anna/.local/share" / app, "/home/anna/.local/state" / app, fs::path("/var/tmp/anna") / uid_suffix()},
      {"xdg empty", "", "", "", "/home/anna", std::nullopt, "/home/anna/.local/share" / app,
       "/home/anna/.local/state" / app, fs::path("/tmp") / uid_suffix()},
      {"xdg relative", "x/data", "./state", "run", "/home/anna", "", "/home/anna/.local/share" / app,
       "/home/anna/.local/state" / app, fs::path("/tmp") / uid_suffix()},
      {"home from the user database", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt,
       user_database_home() / ".local/share" / app, user_database_home() / ".local/state" / app,
       fs::path("/tmp") / uid_suffix()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row pins all five variables, even those it leaves unset, so nothing from the session
    // that runs the tests leaks into the result. The guards go at the end of each pass, in reverse
    // order.
    const ScopedEnv e1("XDG_DATA_HOME", c.data_home), e2("XDG_STATE_HOME", c.state_home),
        e3("XDG_RUNTIME_DIR", c.runtime), e4("HOME", c.home), e5("TMPDIR", c.tmp);
    const auto data = data_dir();
    const auto log = log_dir();
    ASSERT_TRUE(data.ok()) << data.error().detail;
    ASSERT_TRUE(log.ok()) << log.error().detail;
    EXPECT_EQ(*data, c.data);
    EXPECT_EQ(*log, c.log);
    EXPECT_EQ(runtime_dir(), c.run);
  }
}

TEST(Paths, HomeFolderFromHomeElseTheUserDatabase) {
  {
    const ScopedEnv home("HOME", "/home/anna");
    EXPECT_EQ(*home_dir(), fs::path("/home/anna"));
  }
  // Set but empty, then unset: both must lead to the user database.
  for (const auto& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    const ScopedEnv home("HOME", value);
    const auto dir = home_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().detail;
    EXPECT_EQ(*dir, user_database_home());
  }
}

TEST(Paths, TempFolderFromTmpdirElseTmp) {
  {
    const ScopedEnv tmp("TMPDIR", "/var/tmp/anna");
    EXPECT_EQ(temp_dir(), fs::path("/var/tmp/anna"));
  }
  {
    const ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  }
}

// ---- the XDG user directories ----

// The three folders as one line, "-" for none, so a failing row shows all.
std::string shown(const UserDirs& d) {
  // Uses the native bytes, so a name such as "Büro Dokumente" is compared unchanged. The dash
  // cannot be taken for a folder, because relative paths are refused by the parser.
  const auto one = [](const std::optional<fs::path>& p) { return p ? p->native() : std::string("-"); };
  return "desktop=" + one(d.desktop) + " documents=" + one(d.documents) + " download=" + one(d.download);
}

// Must match the format of shown() to the letter, as the two strings are compared whole.
std::string only_desktop(const std::string& path) { return "desktop=" + path + " documents=- download=-"; }

// Each text is parsed with /home/anna as the home folder, so $HOME/Downloads becomes
// /home/anna/Downloads. Two kinds of useless lines differ: one that cannot be followed leaves an
// earlier value of its key standing, while one that names the home folder itself clears it. After
// a line for Erst, an unquoted Dann still gives Erst, but "$HOME" gives none.
TEST(UserDirs, ParsedLineByLineAndFollowedOnlyToAPlainFolder) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A string rather than a pointer, so that a row can hold a NUL byte. That row needs the s
    // suffix, because a plain literal would end at the NUL and the rest would never reach the
    // parser.
    std::string text;
    std::string expected;
  };
  const std::string none = "desktop=- documents=- download=-";
  const Case cases[] = {
      {"a German desktop as xdg-user-dirs writes it",
       "# This file is written by xdg-user-dirs-update\n"
       "# If you want to change or add directories, just edit the line you're\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       "desktop=/home/anna/Schreibtisch documents=/home/anna/Dokumente download=/home/anna/Downloads"},
      {"empty text", "", none},
      {"an absolute path", "XDG_DOCUMENTS_DIR=\"/daten/Büro Dokumente\"",
       "desktop=- documents=/daten/Büro Dokumente download=-"},
      {"blanks before the key, around = and after the value; CR LF ends",
       " \tXDG_DESKTOP_DIR \t= \"$HOME/Schreibtisch\"  \r\n", only_desktop("/home/anna/Schreibtisch")},
      {"a comment after the value", "XDG_DESKTOP_DIR=\"$HOME/Desk\" # moved", only_desktop("/home/anna/Desk")},
      {"a commented-out line", "# XDG_DESKTOP_DIR=\"$HOME/Alt\"\n#XDG_DESKTOP_DIR=\"/alt\"", none},
      {"repeated, trailing and . names are tidied", "XDG_DESKTOP_DIR=\"$HOME//Schreib/./tisch/\"",
       only_desktop("/home/anna/Schreib/tisch")},
      {"escaped quote, backslash, dollar and backtick", R"(XDG_DESKTOP_DIR="$HOME/Mein \"Tisch\" \\ \$HOME \`x\`")",
       only_desktop(R"(/home/anna/Mein "Tisch" \ $HOME `x`)")},
      {"another backslash stays as it is", R"(XDG_DESKTOP_DIR="$HOME/a\nb")", only_desktop(R"(/home/anna/a\nb)")},
      {"the last line of a key wins", "XDG_DESKTOP_DIR=\"$HOME/Erst\"\nXDG_DESKTOP_DIR=\"$HOME/Dann\"",
       only_desktop("/home/anna/Dann")},
      {"a line that cannot be followed leaves the one before", "XDG_DESKTOP_DIR=\"$HOME/Erst\"\nXDG_DESKTOP_DIR=Dann",
       only_desktop("/home/anna/Erst")},
      // The desktop's way to switch a folder off: the English name applies.
      {"$HOME alone", "XDG_DESKTOP_DIR=\"$HOME\"", none},
      {"$HOME with a slash", "XDG_DESKTOP_DIR=\"$HOME/\"", none},
      {"$HOME with a . name", "XDG_DESKTOP_DIR=\"$HOME/./\"", none},
      {"the home folder written out", "XDG_DESKTOP_DIR=\"/home//anna/\"", none},
      {"switched off after a folder", "XDG_DESKTOP_DIR=\"$HOME/Erst\"\nXDG_DESKTOP_DIR=\"$HOME\"", none},
      // Hostile or foreign lines: skipped whole.
      {"no quotes", "XDG_DESKTOP_DIR=$HOME/Schreibtisch", none},
      {"single quotes", "XDG_DESKTOP_DIR='$HOME/Schreibtisch'", none},
      {"no closing quote", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch", none},
      {"an escaped closing quote is no closing quote", R"(XDG_DESKTOP_DIR="$HOME/Schreibtisch\")", none},
      {"text after the closing quote", "XDG_DESKTOP_DIR=\"$HOME/a\"b", none},
      {"a second quoted part", "XDG_DESKTOP_DIR=\"$HOME/a\"\"/etc\"", none},
      {"a relative path", "XDG_DESKTOP_DIR=\"Schreibtisch\"", none},
      {"a tilde", "XDG_DESKTOP_DIR=\"~/Schreibtisch\"", none},
      {"an empty value", "XDG_DESKTOP_DIR=\"\"", none},
      {"braces", "XDG_DESKTOP_DIR=\"${HOME}/Schreibtisch\"", none},
      {"another variable", "XDG_DESKTOP_DIR=\"$HOMEPATH/Schreibtisch\"", none},
      {"a second expansion", "XDG_DESKTOP_DIR=\"$HOME/$USER\"", none},
      {"an expansion absolute", "XDG_DESKTOP_DIR=\"/daten/$(id)\"", none},
      {"a command", "XDG_DESKTOP_DIR=\"$HOME/`rm -rf ~`\"", none},
      {"an escaped dollar first is no $HOME", R"(XDG_DESKTOP_DIR="\$HOME/x")", none},
      {"a .. name below home", "XDG_DESKTOP_DIR=\"$HOME/../bert\"", none},
      {"a .. name absolute", "XDG_DESKTOP_DIR=\"/daten/../etc\"", none},
      {"a NUL byte", "XDG_DESKTOP_DIR=\"$HOME/a\0/etc\""s, none},
      {"export before the key", "export XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", none},
      {"a longer key", "XDG_DESKTOP_DIRS=\"$HOME/Schreibtisch\"", none},
      {"lower case", "xdg_desktop_dir=\"$HOME/Schreibtisch\"", none},
      {"no =", "XDG_DESKTOP_DIR \"$HOME/Schreibtisch\"", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(parse_user_dirs(c.text, "/home/anna")), c.expected) << c.name;
  }
}

// The slash at the end of the home folder must neither double up in the joined path nor hide that
// "/home/anna" is that same folder, which switches the documents entry off.
TEST(UserDirs, RelativeToAHomeWithATrailingSlash) {
  EXPECT_EQ(
      shown(parse_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/home/anna\"", "/home/anna/")),
      only_desktop("/home/anna/Schreibtisch"));
}

// A relative value such as "config" is ignored just like an empty one, and .config below the given
// home folder applies.
TEST(UserDirs, FileFromXdgConfigHomeElseBelowTheHomeFolder) {
  struct Case {
    std::optional<std::string> config_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/x/config", "/x/config/user-dirs.dirs"},
      {std::nullopt, "/home/anna/.config/user-dirs.dirs"},
      {"", "/home/anna/.config/user-dirs.dirs"},
      {"config", "/home/anna/.config/user-dirs.dirs"},
  };
  for (const auto& c : cases) {
    const ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(user_dirs_file("/home/anna"), c.expected) << c.config_home.value_or("(unset)");
  }
}

// Takes one path through several states in turn: missing, readable, at the size limit, above it, a
// folder, a FIFO. What cannot be read gives an empty UserDirs, not a failure. The guard on
// XDG_CONFIG_HOME leads read_user_dirs to the sandbox, so it must live to the end.
TEST(UserDirs, ReadFromTheFileAndNothingWhenItCannotBeRead) {
  test::Sandbox box;
  const ScopedEnv config("XDG_CONFIG_HOME", (box.path() / "config").string());
  const fs::path file = box.path() / "config/user-dirs.dirs";
  const fs::path home = "/home/anna";

  EXPECT_EQ(read_user_dirs(home), UserDirs{}) << "missing";

  const std::string german = "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  box.file("config/user-dirs.dirs", german);
  EXPECT_EQ(shown(read_user_dirs(home)), only_desktop("/home/anna/Schreibtisch"));

  // The largest file still read, and one byte more.
  std::string padded = german + std::string(kMaxUserDirsBytes - german.size(), '#');
  // The padding forms one long comment line after the desktop entry, so the size reaches the limit
  // exactly while the parsed result stays the same.
  box.file("config/user-dirs.dirs", padded);
  EXPECT_EQ(shown(read_user_dirs(home)), only_desktop("/home/anna/Schreibtisch"));
  // The desktop line still lies within the limit, yet nothing of it is used: a file that is too
  // large is dropped whole, not cut.
  box.file("config/user-dirs.dirs", padded + "#");
  EXPECT_EQ(read_user_dirs(home), UserDirs{}) << "too large";

  // The old entry has to go before each change of kind, since neither create_directory nor mkfifo
  // replaces a file that exists.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_user_dirs(home), UserDirs{}) << "a folder";
  fs::remove(file);

  // Nobody writes to it: a blocking open would never return.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_user_dirs(home), UserDirs{}) << "a FIFO";
}

// The umask takes bits away from the mode of a new folder, so the result must hold under each of
// the three. With umask 0 a folder made with default permissions would be open to everyone, so
// 0700 has to come from ensure_private_dir itself.
TEST(EnsurePrivateDir, CreatesParentsAndGivesTheFolderMode0700) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    test::Sandbox box;
    const test::ScopedUmask scope(mask);
    const auto dir = box.path() / "a" / "b" / "de.pelora.tessaro";
    ASSERT_TRUE(ensure_private_dir(dir).ok());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(test::mode_of(dir), 0700u) << "umask " << mask;
  }
}

TEST(EnsurePrivateDir, NarrowsAnExistingFolder) {
  test::Sandbox box;
  // The chmod below sets the starting mode to 0755 whatever umask the tests run under, so there is
  // always something to narrow.
  const auto dir = box.path() / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_TRUE(ensure_private_dir(dir).ok());  // again: nothing to do, no failure
}

TEST(EnsurePrivateDir, RefusesWhatIsNotAFolder) {
  test::Sandbox box;
  const auto file = box.file("plain.txt", "x");
  const auto target = box.path() / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  // The link leads to a proper folder with mode 0755. Following it would succeed and narrow the
  // target to 0700, which the last check would reveal.
  const auto link = box.path() / "link";
  fs::create_directory_symlink(target, link);

  EXPECT_FALSE(ensure_private_dir(file).ok());
  // Here a parent in the path is a plain file, so the folder cannot be created below it; this must
  // come back as a failed result too.
  EXPECT_FALSE(ensure_private_dir(file / "below").ok());
  const auto via_link = ensure_private_dir(link);
  EXPECT_FALSE(via_link.ok());
  EXPECT_NE(via_link.error().detail.find("link"), std::string::npos);
  EXPECT_EQ(test::mode_of(target), 0755u);  // the link's target is left alone
}

}  // namespace
}  // namespace tessaro
