#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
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
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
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
  const char* name_;
  std::optional<std::string> old_;
};

fs::path user_database_home() { return ::getpwuid(::getuid())->pw_dir; }

std::string uid_suffix() { return std::string(build::APP_ID) + "-" + std::to_string(::getuid()); }

struct DirCase {
  const char* name;
  std::optional<std::string> data_home, state_home, runtime, home, tmp;
  fs::path data, log, run;
};

TEST(Paths, FollowXdgVariablesElseTheHomeFolder) {
  const fs::path app = build::APP_ID;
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
  const auto link = box.path() / "link";
  fs::create_directory_symlink(target, link);

  EXPECT_FALSE(ensure_private_dir(file).ok());
  EXPECT_FALSE(ensure_private_dir(file / "below").ok());
  const auto via_link = ensure_private_dir(link);
  EXPECT_FALSE(via_link.ok());
  EXPECT_NE(via_link.error().detail.find("link"), std::string::npos);
  EXPECT_EQ(test::mode_of(target), 0755u);  // the link's target is left alone
}

}  // namespace
}  // namespace tessaro
