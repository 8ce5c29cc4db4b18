// Unpacking an update archive into a sibling of the installed folder and the
// exchange: what a safe archive does, and that every unsafe or wrong one is
// refused with the installed folder untouched.
#include "shell/update/update_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/update_fixture.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Kind = test::ArchiveEntry::Kind;

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old program: what must survive every refused archive.
    fs::create_directories(installed / "bin");
    (void)sandbox.file("lib/pelora-tessaro/VERSION", "1.1.7\n");
    (void)sandbox.file("lib/pelora-tessaro/bin/pelora-tessaro", "old");
    fs::permissions(installed / "bin/pelora-tessaro", fs::perms(0755));
  }

  [[nodiscard]] std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(installed.parent_path())) names.push_back(e.path().filename());
    return names;
  }

  void expect_untouched() const {
    EXPECT_EQ(test::read_file(installed / "VERSION"), "1.1.7\n");
    EXPECT_EQ(test::read_file(installed / "bin/pelora-tessaro"), "old");
    EXPECT_EQ(siblings(), std::vector<std::string>{"pelora-tessaro"});
    EXPECT_FALSE(fs::exists(sandbox.path() / "escaped"));
  }

  test::Sandbox sandbox;
  const fs::path installed = fs::canonical(sandbox.path()) / "lib/pelora-tessaro";
};

TEST_F(UpdateInstallTest, TheInstalledFolderIsFoundFromItsExecutable) {
  EXPECT_EQ(installed_folder_of(installed / "bin/pelora-tessaro"), installed);
  // Through a link, as the launcher in ~/.local/bin is one.
  fs::create_symlink(installed / "bin/pelora-tessaro", sandbox.path() / "launcher");
  EXPECT_EQ(installed_folder_of(sandbox.path() / "launcher"), installed);
  // A build folder has no VERSION beside bin/.
  fs::remove(installed / "VERSION");
  EXPECT_EQ(installed_folder_of(installed / "bin/pelora-tessaro"), std::nullopt);
}

TEST_F(UpdateInstallTest, AGoodArchiveReplacesTheFolderWhole) {
  auto entries = test::program_entries("1.2.0");
  entries.push_back({"./share/icons/current.png", "png"});
  entries.push_back({"share/icons/link.png", "current.png", Kind::Symlink});
  entries.push_back({"bin/same", "bin/pelora-tessaro", Kind::Hardlink});
  auto done = install_unpacked_update(installed, test::make_archive(entries), "1.2.0");
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_FALSE(done->leftover);
  EXPECT_EQ(test::read_file(installed / "VERSION"), "1.2.0\n");
  EXPECT_EQ(test::read_file(installed / "bin/pelora-tessaro"), "#!/bin/sh\necho 1.2.0\n");
  EXPECT_EQ(fs::status(installed / "bin/pelora-tessaro").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(installed / "share/icons/link.png"), "current.png");
  EXPECT_EQ(test::read_file(installed / "bin/same"), "#!/bin/sh\necho 1.2.0\n");
  // The old folder is gone, no sibling is left.
  EXPECT_EQ(siblings(), std::vector<std::string>{"pelora-tessaro"});
}

TEST_F(UpdateInstallTest, SetIdBitsAreNotKept) {
  auto entries = test::program_entries("1.2.0");
  entries[2].mode = 04755;
  ASSERT_TRUE(install_unpacked_update(installed, test::make_archive(entries), "1.2.0").ok());
  struct stat st {};
  ASSERT_EQ(::stat((installed / "bin/pelora-tessaro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdateInstallTest, AnUnsafeOrWrongArchiveIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    std::vector<test::ArchiveEntry> extra;
    std::string version = "1.2.0";
    bool drop_executable = false;
    const char* detail_part;
  };
  const std::vector<Case> cases = {
      {"a name with ..", {{"../escaped", "x"}}, "1.2.0", false, "lies outside"},
      {"a .. in the middle", {{"share/../../escaped", "x"}}, "1.2.0", false, "lies outside"},
      {"an absolute name",
       {{(fs::canonical(sandbox.path()) / "escaped").string(), "x"}},
       "1.2.0",
       false,
       "lies outside"},
      {"a link to an absolute path", {{"share/passwd", "/etc/passwd", Kind::Symlink}}, "1.2.0", false, "leads out"},
      {"a link that climbs out", {{"share/up", "../../escaped", Kind::Symlink}}, "1.2.0", false, "leads out"},
      {"a link and a file written through it",
       {{"share/out", "..", Kind::Symlink}, {"share/out/x", "x"}},
       "1.2.0",
       false,
       "\"share/out/x\""},
      {"a hard link to a file outside", {{"bin/tool", "../../escaped", Kind::Hardlink}}, "1.2.0", false, "leads out"},
      {"a named pipe", {{"share/fifo", "", Kind::Fifo}}, "1.2.0", false, "neither a file nor a folder"},
      {"no executable", {}, "1.2.0", true, "no executable"},
      {"another version inside", {}, "1.3.0", false, "not 1.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = test::program_entries("1.2.0");
    if (c.drop_executable) entries.erase(entries.begin() + 2);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto done = install_unpacked_update(installed, test::make_archive(entries), c.version);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().detail.find(c.detail_part), std::string::npos) << done.error().detail;
    expect_untouched();
  }
}

TEST_F(UpdateInstallTest, BytesThatAreNoArchiveAreRefused) {
  EXPECT_FALSE(install_unpacked_update(installed, "not an archive", "1.2.0").ok());
  const std::string archive = test::make_archive(test::program_entries("1.2.0"));
  EXPECT_FALSE(install_unpacked_update(installed, archive.substr(0, archive.size() / 2), "1.2.0").ok());
  expect_untouched();
}

}  // namespace
}  // namespace tessaro
