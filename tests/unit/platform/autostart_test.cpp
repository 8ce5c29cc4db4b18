/*
 * Checks how the program gets itself started at login: the quoting of a path for an Exec line, the
 * whole desktop entry, the folder it belongs in, and switching the entry on and off on disk. The
 * text tests compare complete strings, mostly built by entry_for_exec, so a changed key or key
 * order fails them. The LoginItem tests hand a folder inside a sandbox to set_login_item and
 * login_item_enabled; the one that calls them without a folder first points XDG_CONFIG_HOME into
 * the sandbox. The macOS launch agent is checked as text alone.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/child_process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::ScopedEnv;

// The iterator gives names in no fixed order, so comparing the result with a list is reliable only
// for a single entry. It throws if the folder does not exist, so callers use it after a step that
// made the folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// Puts exec in unchanged: callers pass the value as it must stand in the file, already quoted and
// escaped and with the --autostart argument.
std::string entry_for_exec(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pelora Tessaro\n"
         "Exec=" +
         exec +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

TEST(DesktopExecQuote, Table) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  // The surrounding quotes are expected even where nothing needs them, as in the first row. Inside
  // them a special character gets one backslash, so the four characters /a"b become /a\"b.
  const Case cases[] = {
      {"/opt/pelora/bin/pelora-tessaro", R"("/opt/pelora/bin/pelora-tessaro")"},
      {"/home/anna/Pelora Tessaro/pelora-tessaro", R"("/home/anna/Pelora Tessaro/pelora-tessaro")"},
      {R"(/a"b)", R"("/a\"b")"},
      {"/a`b", R"("/a\`b")"},
      {"/a$HOME", R"("/a\$HOME")"},
      {R"(/a\b)", R"("/a\\b")"},
      {"/a'b;c&d|e", R"("/a'b;c&d|e")"},  // no shell reads it: only the four are special
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.argument), c.quoted) << c.argument;
}

TEST(AutostartDesktopEntry, PlainPath) {
  const auto entry = autostart_desktop_entry("/opt/pelora/bin/pelora-tessaro");
  ASSERT_TRUE(entry.ok()) << entry.error().detail;
  EXPECT_EQ(*entry, entry_for_exec(R"("/opt/pelora/bin/pelora-tessaro" --autostart)"));
}

TEST(AutostartDesktopEntry, SpecialCharactersSurviveEveryLayerOfTheExecLine) {
  // Read back, a launcher first undoes the key-file escapes (\\ is one
  // backslash), then expands field codes (%% is one percent sign), then
  // undoes the quoting: four backslashes in the file are one in the path.
  const auto entry = autostart_desktop_entry("/opt/Pelora Tessaro/a\"b`c$d\\e%f/pelora-tessaro");
  ASSERT_TRUE(entry.ok()) << entry.error().detail;
  // For the double quote, quoting gives \" and the key-file layer doubles that backslash, so \\"
  // is in the file. The path's single backslash becomes two by quoting and four by the key-file
  // layer, and the percent sign becomes %%.
  EXPECT_EQ(*entry, entry_for_exec(R"("/opt/Pelora Tessaro/a\\"b\\`c\\$d\\\\e%%f/pelora-tessaro" --autostart)"));
}

TEST(AutostartDesktopEntry, ControlCharactersBecomeKeyFileEscapes) {
  // A raw line feed would end the Exec line and start a key of its own.
  const auto entry = autostart_desktop_entry("/opt/a\nExec=evil\tb/pelora-tessaro");
  ASSERT_TRUE(entry.ok()) << entry.error().detail;
  // In this raw literal \n and \t are two characters each, a backslash and a letter, so the value
  // stays on one line. They have one backslash, not two: they are key-file escapes themselves and
  // must not be escaped again.
  EXPECT_EQ(*entry, entry_for_exec(R"("/opt/a\nExec=evil\tb/pelora-tessaro" --autostart)"));
}

TEST(AutostartDesktopEntry, RefusesWhatNoLauncherCouldStart) {
  // A relative path, an empty one, and one with the byte FF, which cannot occur in UTF-8.
  for (const char* path : {"bin/pelora-tessaro", "", "/opt/\xFF/pelora-tessaro"}) {
    const auto entry = autostart_desktop_entry(path);
    ASSERT_FALSE(entry.ok()) << path;
    EXPECT_EQ(entry.error().kind, ErrorKind::Invalid) << path;
  }
}

TEST(AutostartDir, FollowsXdgConfigHomeElseTheHomeFolder) {
  struct Case {
    std::optional<std::string> config_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/x/config", "/x/config/autostart"},         {std::nullopt, "/home/anna/.config/autostart"},
      {"", "/home/anna/.config/autostart"},         {"x/config", "/home/anna/.config/autostart"},  // relative: ignored
      {"./config", "/home/anna/.config/autostart"},
  };
  // Four of the five rows fall back to the home folder, so it needs a fixed value.
  const ScopedEnv home("HOME", "/home/anna");
  for (const auto& c : cases) {
    // An empty optional stands for a variable that is not set, which is a separate row from one
    // set to the empty string; both lead to the home folder.
    const ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    const auto dir = autostart_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().detail;
    EXPECT_EQ(*dir, c.expected) << c.config_home.value_or("(unset)");
  }
}

// GoogleTest builds a new fixture object for each test, so no entry written by one test is seen by
// the next.
class LoginItem : public ::testing::Test {
 protected:
  // The tests rely on set_login_item to make this folder. Its parent is what XDG_CONFIG_HOME is
  // set to in the last LoginItem test, so autostart_dir then arrives at the same path.
  fs::path folder() const { return sandbox.path() / "config" / "autostart"; }
  fs::path entry() const { return folder() / "de.pelora.tessaro.desktop"; }
  Sandbox sandbox;
};

TEST_F(LoginItem, OnWritesTheEntryMakingTheFolderAndOffRemovesIt) {
  // The folder does not exist yet, and that counts as off rather than as an error.
  ASSERT_FALSE(login_item_enabled(folder()));
  ASSERT_TRUE(set_login_item(true, folder(), "/opt/pelora/bin/pelora-tessaro").ok());
  EXPECT_TRUE(login_item_enabled(folder()));
  EXPECT_EQ(test::read_file(entry()), entry_for_exec(R"("/opt/pelora/bin/pelora-tessaro" --autostart)"));
  // A temporary file left over from writing the entry would show up here as a second name.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"de.pelora.tessaro.desktop"});

  ASSERT_TRUE(set_login_item(false, folder(), "/opt/pelora/bin/pelora-tessaro").ok());
  EXPECT_FALSE(login_item_enabled(folder()));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LoginItem, OnAgainReplacesTheEntryForTheCurrentExecutable) {
  ASSERT_TRUE(set_login_item(true, folder(), "/old/pelora-tessaro").ok());
  ASSERT_TRUE(set_login_item(true, folder(), "/new/pelora-tessaro").ok());
  EXPECT_EQ(test::read_file(entry()), entry_for_exec(R"("/new/pelora-tessaro" --autostart)"));
  EXPECT_EQ(names_in(folder()).size(), 1u);
}

TEST_F(LoginItem, OffWithoutAnEntryIsNoFailure) {
  EXPECT_TRUE(set_login_item(false, folder(), "/opt/pelora-tessaro").ok());
  EXPECT_TRUE(set_login_item(false, sandbox.path() / "nowhere" / "autostart", "/opt/pelora-tessaro").ok());
}

TEST_F(LoginItem, AFolderThatCannotBeMadeFails) {
  (void)sandbox.file("config", "a file where the folder should be");
  // A regular file has the name of the parent folder, so the autostart folder cannot be made
  // beneath it.
  const auto result = set_login_item(true, folder(), "/opt/pelora-tessaro");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Io);
  EXPECT_NE(result.error().detail.find("config"), std::string::npos) << result.error().detail;
  // Asking about a path that leads through a regular file must also answer off.
  EXPECT_FALSE(login_item_enabled(folder()));
}

TEST_F(LoginItem, AFailedRenameLeavesNoTemporaryFileBehind) {
  // A non-empty folder under the entry's name: the rename cannot replace it.
  (void)sandbox.file("config/autostart/de.pelora.tessaro.desktop/keep", "");
  const auto result = set_login_item(true, folder(), "/opt/pelora-tessaro");
  ASSERT_FALSE(result.ok());
  // Only the blocking folder may remain; a file written beside it for the rename has to be gone
  // again.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"de.pelora.tessaro.desktop"});
}

TEST_F(LoginItem, AnEntryThatCannotBeRemovedFails) {
  (void)sandbox.file("config/autostart/de.pelora.tessaro.desktop/keep", "");
  // The name is held by a folder with a file in it, which a plain, non-recursive removal refuses.
  // Unlike a missing entry, this has to be reported, since the name is still there.
  EXPECT_FALSE(set_login_item(false, folder(), "/opt/pelora-tessaro").ok());
}

TEST_F(LoginItem, TheSystemItemStartsTheRunningExecutable) {
  // Must be set before the calls without a folder, because they find their folder through the
  // environment.
  const ScopedEnv config("XDG_CONFIG_HOME", (sandbox.path() / "config").string());
  const auto self = current_executable();
  ASSERT_TRUE(self.ok());

  ASSERT_TRUE(set_login_item(true).ok());
  EXPECT_TRUE(login_item_enabled());
  EXPECT_EQ(test::read_file(entry()), *autostart_desktop_entry(*self));
  // Looks for the path unescaped, so it holds only while the running executable's path has no
  // character that the Exec line escapes.
  EXPECT_NE(test::read_file(entry()).find("Exec=\"" + self->string() + "\" --autostart\n"), std::string::npos);

  ASSERT_TRUE(set_login_item(false).ok());
  EXPECT_FALSE(login_item_enabled());
}

TEST(LaunchAgentPlist, Golden) {
  // The argument is an array element of its own, so the space in the path needs no quoting here,
  // unlike in an Exec line. The comparison covers the tab indentation and the final line feed too.
  EXPECT_EQ(launch_agent_plist("de.pelora.tessaro", "/Applications/Pelora Tessaro.app/Contents/MacOS/pelora-tessaro"),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>de.pelora.tessaro</string>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/Pelora Tessaro.app/Contents/MacOS/pelora-tessaro</string>
		<string>--autostart</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)");
}

TEST(LaunchAgentPlist, EscapesMarkupInItsStrings) {
  const std::string plist = launch_agent_plist("a&b<c>", "/Apps/R&D <neu>/x");
  // An ampersand must be replaced before the angle brackets or in the same pass; otherwise the &
  // of a fresh &lt; would be escaped again into &amp;lt;.
  EXPECT_NE(plist.find("<string>a&amp;b&lt;c&gt;</string>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<string>/Apps/R&amp;D &lt;neu&gt;/x</string>"), std::string::npos) << plist;
  EXPECT_EQ(plist.find("R&D"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
