/*
 * Checks which folders the source offers for the booking program, how "~" and "$TMPDIR" become
 * paths, which processes count as the program, and what detection makes of installation folders
 * and running processes. Most tests walk a table of cases. HOME and TMPDIR are set through
 * ScopedEnv objects, which have to stay alive while the code under test reads the environment. The
 * detection tests share a fixture that points HOME into a sandbox, so that the installation
 * candidates below it can be made and removed at will.
 */
#include "pipeline/booking_program/myjack_source.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/source_scan.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Asks the user database for the real user id and so ignores HOME. That makes it the expected
// value wherever HOME is unset or empty. The user running the tests needs an entry there.
std::string user_database_home() { return ::getpwuid(::getuid())->pw_dir; }

// Turns an origin into text so that a failed comparison is readable. Origins outside the two
// temporary ones all become "other", which is enough here because the table expects just those
// two.
const char* origin_name(DocumentOrigin origin) {
  switch (origin) {
    case DocumentOrigin::MyjackTemp: return "myjack-temp";
    case DocumentOrigin::SystemTemp: return "system-temp";
    default: return "other";
  }
}

// One entry of the expected list. Entries are compared by position, so their order in a case is
// part of the expectation.
struct ExpectedFolder {
  std::string path;  // "{home}" stands for the expected home folder
  std::string label;
  DocumentOrigin origin;
};

struct FoldersCase {
  const char* name;
  // No value means the variable is unset, "" means it is set but empty. The source has to treat
  // both alike, yet they reach it differently, so each has its own case.
  std::optional<std::string> home;
  std::optional<std::string> tmpdir;
  std::optional<std::string> expected_home;  // none: the user database's
  std::vector<ExpectedFolder> expected;
};

// Puts the home folder in place of the first "{home}", whose length is the 6 in the call. No
// separator is added: "{home}.jackplus/tmp" with "/home/buero/" gives "/home/buero/.jackplus/tmp",
// which is why the case with the trailing slash leaves the slash out of its expected texts.
std::string fill_home(std::string text, const std::string& home) {
  if (const auto at = text.find("{home}"); at != std::string::npos) text.replace(at, 6, home);
  return text;
}

// The system's temporary folder is expected last, in the spelling of TMPDIR, or as "/tmp" when
// TMPDIR is unset or empty. A candidate that is the same folder takes the system's label and
// origin but keeps its place in the list.
TEST(MyjackFolders, ExpandAndLabelEachCandidateAgainstTheSystemTemporaryFolder) {
  constexpr auto kClip = "myJACK-Zwischenablage";
  constexpr auto kTemp = "Temporäre Dateien";
  constexpr auto kMy = DocumentOrigin::MyjackTemp;
  constexpr auto kSys = DocumentOrigin::SystemTemp;
  const FoldersCase cases[] = {
      {"TMPDIR ending in a slash",
       "/home/buero",
       "/var/folders/xy/T/",
       "/home/buero",
       {{"{home}/Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/var/folders/xy/T/Bewotec/myjack", kClip, kMy},
        {"{home}/.jackplus/tmp", kClip, kMy},
        {"/var/folders/xy/T/", kTemp, kSys}}},
      {"TMPDIR unset",
       "/home/buero",
       std::nullopt,
       "/home/buero",
       {{"{home}/Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/tmp/Bewotec/myjack", kClip, kMy},
        {"{home}/.jackplus/tmp", kClip, kMy},
        {"/tmp", kTemp, kSys}}},
      {"TMPDIR empty",
       "/home/buero",
       "",
       "/home/buero",
       {{"{home}/Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/tmp/Bewotec/myjack", kClip, kMy},
        {"{home}/.jackplus/tmp", kClip, kMy},
        {"/tmp", kTemp, kSys}}},
      // The "~" candidate names the temporary folder in another spelling:
      // compared by components, it is the system's folder too.
      {"TMPDIR is a home candidate",
       "/home/buero",
       "/home/buero//.jackplus/tmp/",
       "/home/buero",
       {{"{home}/Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/home/buero//.jackplus/tmp/Bewotec/myjack", kClip, kMy},
        {"{home}/.jackplus/tmp", kTemp, kSys},
        {"/home/buero//.jackplus/tmp/", kTemp, kSys}}},
      {"HOME ending in a slash",
       "/home/buero/",
       "/srv/tmp",
       "/home/buero/",
       {{"{home}Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/srv/tmp/Bewotec/myjack", kClip, kMy},
        {"{home}.jackplus/tmp", kClip, kMy},
        {"/srv/tmp", kTemp, kSys}}},
      {"HOME unset",
       std::nullopt,
       "/srv/tmp",
       std::nullopt,
       {{"{home}/Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/srv/tmp/Bewotec/myjack", kClip, kMy},
        {"{home}/.jackplus/tmp", kClip, kMy},
        {"/srv/tmp", kTemp, kSys}}},
      {"HOME empty",
       "",
       "/srv/tmp",
       std::nullopt,
       {{"{home}/Library/Application Support/Bewotec/tmp", kClip, kMy},
        {"/srv/tmp/Bewotec/myjack", kClip, kMy},
        {"{home}/.jackplus/tmp", kClip, kMy},
        {"/srv/tmp", kTemp, kSys}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv tmp("TMPDIR", c.tmpdir);
    // The argument of value_or is evaluated in every round, so the user database is asked even in
    // cases that name their home.
    const std::string expected_home = c.expected_home.value_or(user_database_home());
    const auto folders = MyjackSource().folders();
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(folders.size(), c.expected.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
      // Compares the native text, not the paths: path comparison goes by components and would let
      // a doubled slash pass.
      EXPECT_EQ(folders[i].path.native(), fill_home(c.expected[i].path, expected_home)) << i;
      EXPECT_EQ(folders[i].label, c.expected[i].label) << i;
      EXPECT_STREQ(origin_name(folders[i].origin), origin_name(c.expected[i].origin)) << i;
    }
  }
}

// One source object is asked twice with TMPDIR changed in between. A value kept from the
// constructor or the first call would make the second expectation fail. back() is the system's
// temporary folder, the last entry of the list.
TEST(MyjackFolders, FollowTheEnvironmentAtEveryCall) {
  const MyjackSource source;
  const ScopedEnv home("HOME", "/home/anna");
  {
    const ScopedEnv tmp("TMPDIR", "/var/tmp/a");
    EXPECT_EQ(source.folders().back().path, "/var/tmp/a");
  }
  const ScopedEnv tmp("TMPDIR", "/var/tmp/b");
  EXPECT_EQ(source.folders().back().path, "/var/tmp/b");
}

struct ExpandCase {
  const char* text;
  const char* expected;
};

// Separators after the placeholder are dropped, backslashes included, and a single one joins the
// rest: "~//\Bewotec/tmp" gives "/home/buero/Bewotec/tmp". A slash that TMPDIR already ends in is
// used as the joint, not doubled. Text without a leading placeholder comes back unchanged, even if
// one stands further in.
TEST(ExpandFolderPath, ReplacesTheLeadingPlaceholderOnly) {
  const ScopedEnv home("HOME", "/home/buero");
  const ScopedEnv tmp("TMPDIR", "/var/tmp/t/");
  const ExpandCase cases[] = {
      {"~", "/home/buero"},
      {"~/", "/home/buero"},
      {"~//\\Bewotec/tmp", "/home/buero/Bewotec/tmp"},
      {"$TMPDIR", "/var/tmp/t/"},
      {"$TMPDIR/", "/var/tmp/t/"},
      {"$TMPDIR\\Bewotec", "/var/tmp/t/Bewotec"},
      {"$tmpdir/Bewotec", "$tmpdir/Bewotec"},  // the placeholder's letter case counts
      {"/Applications/myJACK.app", "/Applications/myJACK.app"},
      {"Bewotec/~/$TMPDIR", "Bewotec/~/$TMPDIR"},
  };
  for (const auto& c : cases) {
    const auto path = expand_folder_path(c.text);
    ASSERT_TRUE(path.has_value()) << c.text;
    EXPECT_EQ(path->native(), c.expected) << c.text;
  }
}

// Taken literally, an empty HOME would turn "~/.jackplus/tmp" into "/.jackplus/tmp", a folder at
// the root of the disk.
TEST(ExpandFolderPath, AnEmptyHomeFallsBackToTheUserDatabase) {
  const ScopedEnv home("HOME", "");
  const auto path = expand_folder_path("~/.jackplus/tmp");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->native(), user_database_home() + "/.jackplus/tmp");
}

struct ProcessCase {
  const char* name;
  std::vector<std::string> arguments;
  bool expected;
};

// Through process_info, as the scan hands them over: names and command
// lines arrive lower-cased.
TEST(IsMyjackProcess, ByOwnNameOrJavaWithAMarker) {
  // The program's own name has to match as a whole, with or without ".exe", so "myjack2" and
  // "mymyjack" fail. A Java runtime needs a marker in its command line, with either kind of slash.
  // The marker alone is not enough: "javac" and "bash" carry it and still do not count.
  const ProcessCase cases[] = {
      {"myjack", {}, true},
      {"myJACK", {}, true},
      {"MyJack.EXE", {}, true},
      {"myjack2", {}, false},
      {"mymyjack", {}, false},
      {"java", {"/usr/bin/java", "-cp", "/opt/ULC/JACKPLUS/client.jar", "Main"}, true},
      {"javaw.exe", {"C:\\Bewotec\\ULC\\JackPlus\\bin\\javaw.exe"}, true},
      {"java.exe", {"java", "De.Bewotec.MyJack.Client.MyJack"}, true},
      {"javaw", {"javaw", "de.bewotec.myjack.client.myjack"}, true},
      {"java", {"java", "-jar", "/opt/other/app.jar"}, false},
      {"java", {}, false},  // arguments not read
      {"javac", {"javac", "ulc/jackplus/Main.java"}, false},
      {"bash", {"bash", "-c", "cd ulc/jackplus"}, false},
  };
  for (const auto& c : cases) {
    const ListedProcess raw{1, c.name, 0, c.arguments};
    // The number of arguments goes into the message because several cases share the name "java".
    EXPECT_EQ(is_myjack_process(process_info(raw)), c.expected) << c.name << " " << c.arguments.size();
  }
}

// "javac" and "javaws" begin like a runtime's name, so a comparison by prefix would fail here.
TEST(MyjackMatchesProcess, AsksForTheCommandLinesOfJavaRuntimesOnly) {
  const MyjackSource source;
  for (const char* name : {"java", "java.exe", "javaw", "javaw.exe"}) EXPECT_TRUE(source.matches_process(name)) << name;
  // The program's own name needs no command line; it counts by itself.
  for (const char* name : {"myjack", "javac", "javaws", "bash", ""}) EXPECT_FALSE(source.matches_process(name)) << name;
}

TEST(MyjackIdentity, IdAndLabel) {
  const MyjackSource source;
  EXPECT_EQ(source.id(), "myjack");
  EXPECT_EQ(source.label(), "myJACK");
}

// detect() with the home folder in a sandbox, so the "~" installation
// candidates are under the test's control.
class MyjackDetect : public ::testing::Test {
 protected:
  // Something installed at that path would be found before the sandbox's candidates. A fatal
  // failure in SetUp keeps the test body from running on such a machine.
  void SetUp() override {
    // The first candidate is a macOS path outside the sandbox.
    ASSERT_FALSE(fs::exists("/Applications/myJACK.app"));
  }

  [[nodiscard]] fs::path home() const { return sandbox_.path() / "home"; }
  // An empty text makes the home folder itself, which the tests use for a home without any
  // installation.
  void make_folder(const std::string& relative) const { fs::create_directories(home() / relative); }

  // Declared before home_env_, whose initialiser asks it for the path. Destruction runs the other
  // way round, so HOME is put back before the sandbox goes.
  test::Sandbox sandbox_;
  ScopedEnv home_env_{"HOME", (sandbox_.path() / "home").string()};
  MyjackSource source_;
};

// A Java process without a marker is no sign of the program, so the result equals a default-made
// SourceDetection.
TEST_F(MyjackDetect, NothingInstalledNothingRunning) {
  make_folder("");
  const auto found = source_.detect({{"bash", "", 100}, {"java", "java -jar other.jar", 200}});
  EXPECT_EQ(found, SourceDetection{});
}

struct InstallCase {
  const char* name;
  std::vector<std::string> folders;  // made below the home folder
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> dangling_links;  // link, target
  std::string expected;                                             // below the home folder
};

// The candidates below the home folder are tried in a fixed order, "Applications" before
// "Library". A plain file counts as well as a folder. Existence is judged through links, so a
// dangling link is passed over and the next candidate wins.
TEST_F(MyjackDetect, TheFirstInstallationCandidateThatExistsIsTheInstallPath) {
  const InstallCase cases[] = {
      {"second only", {"Applications/myJACK.app"}, {}, {}, "Applications/myJACK.app"},
      {"third only, a file",
       {},
       {"Library/Application Support/Bewotec/myjack"},
       {},
       "Library/Application Support/Bewotec/myjack"},
      {"second and third",
       {"Applications/myJACK.app", "Library/Application Support/Bewotec/myjack"},
       {},
       {},
       "Applications/myJACK.app"},
      {"second a dangling link",
       {"Library/Application Support/Bewotec/myjack"},
       {},
       {{"Applications/myJACK.app", "nowhere"}},
       "Library/Application Support/Bewotec/myjack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is made once for the whole table. Without this an installation left by an
    // earlier case would be found in the next one.
    fs::remove_all(home());
    make_folder("");
    for (const auto& f : c.folders) make_folder(f);
    // The sandbox takes paths from its own root, hence the "home/" in front, unlike make_folder,
    // which starts below the home folder.
    for (const auto& f : c.files) (void)sandbox_.file("home/" + f, "x");
    for (const auto& [link, target] : c.dangling_links) {
      // create_symlink makes no folders, so the link's parent has to be there first.
      make_folder(fs::path(link).parent_path());
      fs::create_symlink(home() / target, home() / link);
    }
    const auto found = source_.detect({});
    EXPECT_EQ(found.install_path, (home() / c.expected).string());
    EXPECT_TRUE(found.installed);
    EXPECT_FALSE(found.running);
    EXPECT_EQ(found.started_at, std::nullopt);
  }
}

// The byte 0xFF cannot occur in UTF-8. In the reported path it becomes U+FFFD, the bytes EF BF BD,
// while the folder is still looked up under its real name.
TEST_F(MyjackDetect, AnInstallPathThatIsNotUtf8IsReplacedNotRefused) {
  const fs::path home = sandbox_.path() / "b\xFFro";
  fs::create_directories(home / "Applications/myJACK.app");
  const ScopedEnv env("HOME", home.string());
  const auto found = source_.detect({});
  EXPECT_EQ(found.install_path, sandbox_.path().string() + "/b\xEF\xBF\xBDro/Applications/myJACK.app");
}

// A running program implies an installed one, even when no candidate folder exists. The path then
// stays empty instead of being guessed from the command line.
TEST_F(MyjackDetect, RunningFromElsewhereCountsAsInstalledWithoutAPath) {
  make_folder("");
  const auto found = source_.detect({{"myjack", "/opt/elsewhere/myjack", 1'767'225'600}});
  EXPECT_TRUE(found.running);
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.install_path, std::nullopt);
  EXPECT_EQ(found.started_at, 1'767'225'600u);
}

TEST_F(MyjackDetect, RunningAndInstalled) {
  make_folder("Applications/myJACK.app");
  const auto found = source_.detect({{"myjack", "", 500}});
  EXPECT_TRUE(found.running);
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.install_path, (home() / "Applications/myJACK.app").string());
}

struct StartCase {
  const char* name;
  std::vector<ProcessInfo> processes;
  std::optional<std::uint64_t> expected;
};

// Takes the smallest start time above zero among the program's own processes: of 2,000 and 1,000
// it is 1,000, of 0 and 3,000 it is 3,000. A process with an unknown start still counts as
// running, so running can be true without a start time.
TEST_F(MyjackDetect, StartedAtIsTheEarliestKnownStartOfTheProgramsProcesses) {
  make_folder("");
  // A command line with the marker, which lets the plain "java" process count as the program.
  const std::string marker = "java -cp ulc/jackplus/client.jar";
  const StartCase cases[] = {
      {"two, the later first", {{"myjack", "", 2'000}, {"myjack", "", 1'000}}, 1'000},
      {"zero is unknown, not earliest", {{"myjack", "", 0}, {"java", marker, 3'000}}, 3'000},
      {"only unknown", {{"myjack", "", 0}}, std::nullopt},
      {"other processes do not count",
       {{"bash", "", 10}, {"java", "java -jar other.jar", 20}, {"myjack.exe", "", 4'000}},
       4'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = source_.detect(c.processes);
    EXPECT_TRUE(found.running);
    EXPECT_EQ(found.started_at, c.expected);
  }
}

}  // namespace
}  // namespace tessaro
