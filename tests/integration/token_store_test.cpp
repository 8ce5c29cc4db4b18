// The Secret Service backend against real D-Bus sessions. Each case runs in
// a fresh process of this binary: GLib keeps the session bus of a process
// for good (and ends the process when that bus goes), so a session of our
// own cannot be started or left inside this one. The parent starts
//   dbus-run-session -- sh -c '<unlock gnome-keyring>; exec <this binary>'
// (or a process whose session bus is not there), the child runs one of the
// suites below and writes its verdict to the file named by
// TESSARO_KEYRING_CHILD, and the parent reads it. Run on their own the
// children could only skip, so ctest lists the parents alone (see
// tests/CMakeLists.txt).
#include "platform/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// No core that these tests build may reach the desktop's real keyring:
// they all keep their tokens in files. The cases below hand the Secret
// Service backend in by hand.
class NoDesktopKeyring : public ::testing::Environment {
 public:
  void SetUp() override { replace_system_keyring(nullptr); }
};
[[maybe_unused]] const auto* const kNoDesktopKeyring = ::testing::AddGlobalTestEnvironment(new NoDesktopKeyring);

constexpr const char* kVerdictVariable = "TESSARO_KEYRING_CHILD";
constexpr int kNoKeyringDaemon = 77;
constexpr const char* kToken = "tok-5be1d2";

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

[[nodiscard]] bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

[[nodiscard]] fs::path this_binary() { return fs::read_symlink("/proc/self/exe"); }

// The child's verdict file, or none in a run that is not a child's.
[[nodiscard]] std::optional<fs::path> verdict_file() {
  const char* v = std::getenv(kVerdictVariable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

#define SKIP_UNLESS_CHILD()                               \
  const std::optional<fs::path> verdict = verdict_file(); \
  if (!verdict) GTEST_SKIP() << "runs only in the child process that a KeyringSession test starts"

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "runtime"}) {
      fs::create_directories(box.path() / dir);
      fs::permissions(box.path() / dir, fs::perms::owner_all);
    }
  }

  // `env` arguments (options and assignments) that keep the child's
  // keyring files, caches and runtime folder inside the sandbox, away from
  // the real user's.
  [[nodiscard]] std::vector<std::string> private_environment() const {
    const fs::path home = box.path() / "home";
    return {"-u",
            "DISPLAY",
            "-u",
            "WAYLAND_DISPLAY",
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_RUNTIME_DIR=" + (box.path() / "runtime").string(),
            std::string(kVerdictVariable) + "=" + verdict().string()};
  }

  [[nodiscard]] fs::path verdict() const { return box.path() / "verdict"; }

  // Checks the child's end; sets `skipped_because` when it could not test.
  void expect_child_passed(const test::RunResult& run) {
    ASSERT_EQ(run.status, 0) << "child output:\n" << run.out << run.err;
    ASSERT_TRUE(fs::exists(verdict())) << "the child ran no case:\n" << run.out << run.err;
    const std::string said = test::read_file(verdict());
    if (said != "ok") skipped_because = said;
  }

  Sandbox box;
  std::string skipped_because;
};

TEST_F(KeyringSession, TheSecretServiceBackendAgainstARealSecretService) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  std::vector<std::string> args = private_environment();
  for (std::string a : {"timeout", "120", "dbus-run-session", "--", "sh", "-c"}) args.push_back(a);
  args.push_back("printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
                 std::to_string(kNoKeyringDaemon) + "; exec \"$0\" \"$@\"");
  args.push_back(this_binary().string());
  args.push_back("--gtest_filter=InSecretServiceSession.*");
  const test::RunResult run = test::run_program("/usr/bin/env", args);
  if (run.status == kNoKeyringDaemon) GTEST_SKIP() << "gnome-keyring-daemon did not start: no Secret Service";
  expect_child_passed(run);
  if (!skipped_because.empty()) GTEST_SKIP() << skipped_because;
}

TEST_F(KeyringSession, AKeyringWithoutADefaultCollectionIsNotAskedToMakeOne) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  std::vector<std::string> args = private_environment();
  // The daemon runs, but the fresh home folder holds no keyring: storing
  // into the default one would open "Choose password for new keyring" and
  // wait for an answer nobody gives. The timeout ends a child that waits.
  for (std::string a : {"timeout", "60", "dbus-run-session", "--", "sh", "-c"}) args.push_back(a);
  args.push_back("gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit " +
                 std::to_string(kNoKeyringDaemon) + "; exec \"$0\" \"$@\"");
  args.push_back(this_binary().string());
  args.push_back("--gtest_filter=WithoutDefaultCollection.*");
  const test::RunResult run = test::run_program("/usr/bin/env", args);
  if (run.status == kNoKeyringDaemon) GTEST_SKIP() << "gnome-keyring-daemon did not start: no Secret Service";
  expect_child_passed(run);
  if (!skipped_because.empty()) GTEST_SKIP() << skipped_because;
}

TEST_F(KeyringSession, WithoutASecretServiceTheFileIsUsed) {
  std::vector<std::string> args = private_environment();
  // A session bus whose socket is not there, as on a machine without a
  // desktop session: D-Bus fails at once.
  args.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (box.path() / "no-bus").string());
  args.push_back(this_binary().string());
  args.push_back("--gtest_filter=WithoutSecretService.*");
  expect_child_passed(test::run_program("/usr/bin/env", args));
  if (!skipped_because.empty()) FAIL() << skipped_because;
}

// ---- the children ----

TEST(InSecretServiceSession, StoresLooksUpReplacesMovesAndClears) {
  SKIP_UNLESS_CHILD();
  const std::unique_ptr<Keyring> keyring = load_secret_service_keyring();
  ASSERT_NE(keyring, nullptr) << "libsecret-1.so.0 could not be loaded";
  Sandbox a;
  Sandbox b;
  KeyringCall call;

  auto nothing = keyring->lookup(a.path(), call);
  if (!nothing) {
    write_file(*verdict, "the Secret Service did not answer: " + nothing.error().detail);
    GTEST_SKIP() << nothing.error().detail;
  }
  EXPECT_EQ(nothing->token, std::nullopt);
  EXPECT_FALSE(nothing->locked);

  ASSERT_TRUE(keyring->store(a.path(), "tok-first", call).ok());
  ASSERT_TRUE(keyring->store(a.path(), kToken, call).ok());
  auto found = keyring->lookup(a.path(), call);
  ASSERT_TRUE(found.ok()) << found.error().detail;
  EXPECT_EQ(found->token, std::optional<std::string>(kToken)) << "the second store replaces the first";
  EXPECT_EQ(keyring->lookup(b.path(), call)->token, std::nullopt) << "entries belong to their data folder";
  auto unlocked = keyring->unlock_and_lookup(a.path(), call);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().detail;
  EXPECT_EQ(unlocked.value(), std::optional<std::string>(kToken)) << "an unlocked keyring asks nothing";

  // Through the store: a token in b's file moves into the keyring.
  write_file(b.path() / "device-token", "tok-from-file\n");
  const TokenRead moved = TokenStore(b.path(), keyring.get()).read();
  EXPECT_EQ(moved.token, std::optional<std::string>("tok-from-file"));
  EXPECT_EQ(moved.log_line, "device token moved from the file into the Secret Service keyring");
  EXPECT_FALSE(fs::exists(b.path() / "device-token"));
  EXPECT_EQ(TokenStore(b.path(), keyring.get()).read().place, TokenPlace::Keyring);

  auto written = TokenStore(b.path(), keyring.get()).write(kToken);
  ASSERT_TRUE(written.ok()) << written.error().detail;
  EXPECT_EQ(written->place, TokenPlace::Keyring);
  EXPECT_FALSE(fs::exists(b.path() / "device-token"));

  TokenStore(a.path(), keyring.get()).remove();
  TokenStore(b.path(), keyring.get()).remove();
  EXPECT_EQ(keyring->lookup(a.path(), call)->token, std::nullopt);
  EXPECT_EQ(keyring->lookup(b.path(), call)->token, std::nullopt);
  EXPECT_TRUE(keyring->clear(a.path(), call).ok()) << "clearing a missing entry succeeds";

  if (!HasFailure()) write_file(*verdict, "ok");
}

TEST(WithoutDefaultCollection, TheTokenGoesToTheFileWithoutAPrompt) {
  SKIP_UNLESS_CHILD();
  const std::unique_ptr<Keyring> keyring = load_secret_service_keyring();
  ASSERT_NE(keyring, nullptr) << "libsecret-1.so.0 could not be loaded";
  Sandbox data;
  KeyringCall call;
  auto nothing = keyring->lookup(data.path(), call);
  if (!nothing) {
    write_file(*verdict, "the Secret Service did not answer: " + nothing.error().detail);
    GTEST_SKIP() << nothing.error().detail;
  }
  auto stored = keyring->store(data.path(), kToken, call);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, ErrorKind::Rejected) << stored.error().detail;

  auto written = TokenStore(data.path(), keyring.get()).write(kToken);
  ASSERT_TRUE(written.ok()) << written.error().detail;
  EXPECT_EQ(written->place, TokenPlace::File);
  EXPECT_EQ(written->log_line,
            "device token stored in the file (Secret Service keyring not available: the keyring has no default "
            "collection)");
  EXPECT_EQ(test::read_file(data.path() / "device-token"), kToken);
  EXPECT_EQ(TokenStore(data.path(), keyring.get()).read().token, std::optional<std::string>(kToken));

  if (!HasFailure()) write_file(*verdict, "ok");
}

TEST(WithoutSecretService, TheStoreKeepsTheTokenInTheFile) {
  SKIP_UNLESS_CHILD();
  const std::unique_ptr<Keyring> keyring = load_secret_service_keyring();
  ASSERT_NE(keyring, nullptr) << "libsecret-1.so.0 could not be loaded";
  Sandbox data;
  ::umask(0);

  KeyringCall call;
  EXPECT_FALSE(keyring->lookup(data.path(), call).ok());
  auto written = TokenStore(data.path(), keyring.get()).write(kToken);
  ASSERT_TRUE(written.ok()) << written.error().detail;
  EXPECT_EQ(written->place, TokenPlace::File);
  EXPECT_TRUE(written->log_line.starts_with("device token stored in the file (Secret Service keyring not available: "))
      << written->log_line;
  EXPECT_EQ(test::read_file(data.path() / "device-token"), kToken);
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / "device-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const TokenRead read = TokenStore(data.path(), keyring.get()).read();
  EXPECT_EQ(read.token, std::optional<std::string>(kToken));
  EXPECT_EQ(read.place, TokenPlace::File);

  if (!HasFailure()) write_file(*verdict, "ok");
}

#ifdef TESSARO_EXE_PATH
// Every PDF's text is read by a fresh process of the executable: it must
// start without libsecret and GLib, which the store loads only when used.
TEST(ExecutableLibraries, NeitherLibsecretNorGlib) {
  const test::RunResult run = test::run_program("/usr/bin/ldd", {TESSARO_EXE_PATH});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* library : {"libsecret", "libglib", "libgio", "libgobject"}) {
    EXPECT_EQ(run.out.find(library), std::string::npos) << library << " in\n" << run.out;
  }
}
#endif

}  // namespace
}  // namespace tessaro
