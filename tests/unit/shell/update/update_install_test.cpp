// Unpacking an update archive into a sibling of the installed folder and the
// exchange: what a safe archive does, and that every unsafe or wrong one is
// refused with the installed folder untouched.
#include "shell/update/update_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/update_fixture.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Kind = test::ArchiveEntry::Kind;

// Each test starts with version 1.1.7 installed in the sandbox's lib folder and nothing beside it,
// so siblings() reveals whatever an installation leaves there.
class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old program: what must survive every refused archive.
    fs::create_directories(installed / "bin");
    (void)sandbox.file("lib/pelora-tessaro/VERSION", "1.1.7\n");
    (void)sandbox.file("lib/pelora-tessaro/bin/pelora-tessaro", "old");
    fs::permissions(installed / "bin/pelora-tessaro", fs::perms(0755));
  }

  // A directory iterator gives its names in no set order, so lists of more than one name are
  // sorted before they are compared.
  static std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  [[nodiscard]] std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(installed.parent_path())) names.push_back(e.path().filename());
    return names;
  }

  // Covers both places an escaping entry could reach. From a staging folder in lib, "../escaped"
  // would land in lib and show up among the siblings; the absolute name and the hard link to
  // "../../escaped" point to the sandbox's top, which the last line checks.
  void expect_untouched() const {
    EXPECT_EQ(test::read_file(installed / "VERSION"), "1.1.7\n");
    EXPECT_EQ(test::read_file(installed / "bin/pelora-tessaro"), "old");
    EXPECT_EQ(siblings(), std::vector<std::string>{"pelora-tessaro"});
    EXPECT_FALSE(fs::exists(sandbox.path() / "escaped"));
  }

  test::Sandbox sandbox;
  // Made canonical because installed_folder_of resolves links, and a temporary folder reached
  // through one would then compare unequal. Only the sandbox part is resolved, as the rest does
  // not exist before SetUp. The sandbox member must stay declared above this one, whose
  // initializer uses it.
  const fs::path installed = fs::canonical(sandbox.path()) / "lib/pelora-tessaro";
};

// The folder is the one above bin/, taken from the resolved executable, and it counts as installed
// only with a VERSION file in it.
TEST_F(UpdateInstallTest, TheInstalledFolderIsFoundFromItsExecutable) {
  EXPECT_EQ(installed_folder_of(installed / "bin/pelora-tessaro"), installed);
  // Through a link, as the launcher in ~/.local/bin is one.
  fs::create_symlink(installed / "bin/pelora-tessaro", sandbox.path() / "launcher");
  EXPECT_EQ(installed_folder_of(sandbox.path() / "launcher"), installed);
  // A build folder has no VERSION beside bin/.
  fs::remove(installed / "VERSION");
  EXPECT_EQ(installed_folder_of(installed / "bin/pelora-tessaro"), std::nullopt);
}

// Names with and without a leading "./" are both accepted. A symbolic link's target is relative to
// the link's own folder, a hard link's to the archive's root, and the link stays a link with its
// text unchanged.
TEST_F(UpdateInstallTest, AGoodArchiveReplacesTheFolderWhole) {
  auto entries = test::program_entries("1.2.0");
  entries.push_back({"./share/icons/current.png", "png"});
  entries.push_back({"share/icons/link.png", "current.png", Kind::Symlink});
  entries.push_back({"bin/same", "bin/pelora-tessaro", Kind::Hardlink});
  auto done = install_unpacked_update(installed, test::make_archive(entries), "1.2.0");
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_EQ(test::read_file(installed / "VERSION"), "1.2.0\n");
  EXPECT_EQ(test::read_file(installed / "bin/pelora-tessaro"), "#!/bin/sh\necho 1.2.0\n");
  EXPECT_EQ(fs::status(installed / "bin/pelora-tessaro").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(installed / "share/icons/link.png"), "current.png");
  EXPECT_EQ(test::read_file(installed / "bin/same"), "#!/bin/sh\necho 1.2.0\n");
  // The old folder is kept beside it until the new program has started.
  EXPECT_EQ(done->previous, installed.parent_path() / ".pelora-tessaro.previous");
  // The old folder must be complete here, because swap_back_update below has nothing else to
  // restore from. The final expect_untouched also shows that the swap leaves neither the new
  // program nor the kept folder behind.
  EXPECT_EQ(test::read_file(done->previous / "VERSION"), "1.1.7\n");
  EXPECT_EQ(sorted(siblings()), (std::vector<std::string>{".pelora-tessaro.previous", "pelora-tessaro"}));
  // A start that fails puts it back.
  ASSERT_TRUE(swap_back_update(installed).ok());
  expect_untouched();
}

// Entry 2 of program_entries is the executable, here packed as 04755 with the set-user-ID bit.
TEST_F(UpdateInstallTest, SetIdBitsAreNotKept) {
  auto entries = test::program_entries("1.2.0");
  entries[2].mode = 04755;
  ASSERT_TRUE(install_unpacked_update(installed, test::make_archive(entries), "1.2.0").ok());
  struct stat st {};
  ASSERT_EQ(::stat((installed / "bin/pelora-tessaro").c_str(), &st), 0);
  // The mask 07777 includes the set-ID and sticky bits, so exactly 0755 proves that they are gone
  // and the ordinary permissions kept.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdateInstallTest, AnUnsafeOrWrongArchiveIsRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    std::vector<test::ArchiveEntry> extra;
    // The version asked for, not the one packed: the archive always says 1.2.0, so asking for
    // 1.3.0 makes the mismatch.
    std::string version = "1.2.0";
    bool drop_executable = false;
    // Part of the expected message, so that a case cannot pass because the archive was refused for
    // some other reason.
    const char* detail_part;
  };
  // The chained links traced: share/x is "y/../..", which as text goes from share/y back to the
  // root. But share/y itself leads to the root, so following it climbs two levels above the root.
  // In the next case x is "y/.." and harmless until y turns out to be ".", the root itself, which
  // puts x one level above it. Links therefore have to be judged with the later entries known, not
  // one by one as they arrive.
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
      // Each link's text stays inside; followed through the other, not.
      {"a link that climbs through another",
       {{"share/y", "..", Kind::Symlink}, {"share/x", "y/../..", Kind::Symlink}},
       "1.2.0",
       false,
       "\"share/x\" leads out"},
      {"a link that a later link turns outward",
       {{"x", "y/..", Kind::Symlink}, {"y", ".", Kind::Symlink}},
       "1.2.0",
       false,
       "\"x\" leads out"},
      {"links that go round", {{"p", "q", Kind::Symlink}, {"q", "p/r", Kind::Symlink}}, "1.2.0", false, "leads out"},
      {"a hard link through a link",
       {{"share/d", "../bin", Kind::Symlink}, {"share/h", "share/d/pelora-tessaro", Kind::Hardlink}},
       "1.2.0",
       false,
       "\"share/h\" leads out"},
      {"a named pipe", {{"share/fifo", "", Kind::Fifo}}, "1.2.0", false, "neither a file nor a folder"},
      {"no executable", {}, "1.2.0", true, "no executable"},
      {"another version inside", {}, "1.3.0", false, "not 1.3.0"},
  };
  // The cases share one sandbox. Each can start from a fresh installation only because the refusal
  // before it changed nothing, which expect_untouched confirms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = test::program_entries("1.2.0");
    // Removes the executable, entry 2, and leaves the rest of the archive valid.
    if (c.drop_executable) entries.erase(entries.begin() + 2);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto done = install_unpacked_update(installed, test::make_archive(entries), c.version);
    // Must stop the test: a successful result has no error to read below, and the folder would no
    // longer hold 1.1.7 for the next cases.
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().detail.find(c.detail_part), std::string::npos) << done.error().detail;
    expect_untouched();
  }
}

TEST_F(UpdateInstallTest, BytesThatAreNoArchiveAreRefused) {
  EXPECT_FALSE(install_unpacked_update(installed, "not an archive", "1.2.0").ok());
  // The first half of a good archive stands for a download that was cut short: it begins correctly
  // and must still be refused as a whole.
  const std::string archive = test::make_archive(test::program_entries("1.2.0"));
  EXPECT_FALSE(install_unpacked_update(installed, archive.substr(0, archive.size() / 2), "1.2.0").ok());
  expect_untouched();
}

// Each case tightens one limit and leaves the other at its normal maximum, so the message shows
// which one was hit. The three small files hold 900 bytes each, below the cap of 2000, but 2700
// together: the cap counts the sum, not the single file.
TEST_F(UpdateInstallTest, AnArchiveBeyondItsLimitsIsRefused) {
  struct Case {
    const char* name;
    UnpackLimits limits;
    std::vector<test::ArchiveEntry> extra;
    const char* detail_part;
  };
  const std::vector<Case> cases = {
      {"too many entries", {kMaxUnpackedBytes, 4}, {{"share/a", "a"}, {"share/b", "b"}}, "more than 4 entries"},
      {"too many bytes", {2000, kMaxUnpackedEntries}, {{"share/big", std::string(3000, 'x')}}, "more than 2000 bytes"},
      {"many small files",
       {2000, kMaxUnpackedEntries},
       {{"share/a", std::string(900, 'x')}, {"share/b", std::string(900, 'x')}, {"share/c", std::string(900, 'x')}},
       "more than 2000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = test::program_entries("1.2.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    InstallSeams seams;
    seams.limits = c.limits;
    auto done = install_unpacked_update(installed, test::make_archive(entries), "1.2.0", seams);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().detail.find(c.detail_part), std::string::npos) << done.error().detail;
    expect_untouched();
  }
  // Within the caps all arrives.
  InstallSeams roomy;
  // Bytes first, then entries. The same 3000-byte file that was refused under 2000 passes under
  // 4000.
  roomy.limits = {4000, 8};
  auto entries = test::program_entries("1.2.0");
  entries.push_back({"share/big", std::string(3000, 'x')});
  EXPECT_TRUE(install_unpacked_update(installed, test::make_archive(entries), "1.2.0", roomy).ok());
}

// A fake ELF header for another machine (AArch64): the kernel refuses to
// run it with "Exec format error".
std::string foreign_elf() {
  // 64 bytes is the size of a 64-bit ELF header; fields not set below stay zero.
  std::string header(64, '\0');
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // would be read as one.
  header.replace(0, 4,
                 "\x7f"
                 "ELF");
  header[4] = 2;                        // 64-bit
  header[5] = 1;                        // little-endian
  header[6] = 1;                        // version
  header[16] = 2;                       // an executable
  // The cast is needed because 183 does not fit a signed char. It is the low byte of a two-byte
  // field, whose high byte stays zero.
  header[18] = static_cast<char>(183);  // EM_AARCH64
  header[20] = 1;
  return header;
}

// Only the executable's contents change, so the names, the execute bit and the VERSION file are
// all in order and running the program is what exposes it. The text file fails with an exec error
// because it is started directly; a shell would have tried to read it as a script.
TEST_F(UpdateInstallTest, AnExecutableThatDoesNotRunHereIsRefusedBeforeTheExchange) {
  struct Case {
    const char* name;
    std::string program;
    const char* detail_part;
  };
  const std::vector<Case> cases = {
      {"a text file with the execute bit", "just some text\n", "Exec format error"},
      {"a program for another machine", foreign_elf(), "Exec format error"},
      {"a program whose module is missing", "#!/bin/sh\necho 'no module' >&2\nexit 1\n", "exit status: 1"},
      {"a program of another version", "#!/bin/sh\necho 1.1.7\n", "it says \"1.1.7\", not 1.2.0"},
      {"a program that says nothing", "#!/bin/sh\nexit 0\n", "it says \"\", not 1.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = test::program_entries("1.2.0");
    entries[2].contents = c.program;
    auto done = install_unpacked_update(installed, test::make_archive(entries), "1.2.0");
    ASSERT_FALSE(done.ok());
    // The first check is the refusal common to these cases, the second the cause that belongs to
    // this one.
    EXPECT_NE(done.error().detail.find("does not run here"), std::string::npos) << done.error().detail;
    EXPECT_NE(done.error().detail.find(c.detail_part), std::string::npos) << done.error().detail;
    expect_untouched();
  }
}

TEST_F(UpdateInstallTest, TheVersionCheckAsksTheProgramInItsVersionModeAndEndsAHangingOne) {
  // The script prints its version only when its first argument is --report-version, so a probe
  // that passed something else would get no answer. The expected text has no newline although echo
  // writes one.
  const fs::path script = sandbox.file("probe.sh", "#!/bin/sh\n[ \"$1\" = --report-version ] && echo 1.2.0\n");
  fs::permissions(script, fs::perms(0755));
  auto said = probe_version(script, Millis(10'000));
  ASSERT_TRUE(said.ok()) << said.error().detail;
  EXPECT_EQ(*said, "1.2.0");
  // A program that never ends is killed at the deadline, not waited for.
  const fs::path hangs = sandbox.file("hangs.sh", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(hangs, fs::perms(0755));
  auto hung = probe_version(hangs, Millis(200));
  ASSERT_FALSE(hung.ok());
  EXPECT_NE(hung.error().detail.find("did not answer"), std::string::npos) << hung.error().detail;
}

TEST_F(UpdateInstallTest, EverythingUnpackedIsSyncedBeforeTheExchangeAndTheParentAfterIt) {
  std::vector<std::pair<std::string, std::string>> synced;  // path, the installed VERSION then
  InstallSeams seams;
  // Stands in for the real sync and notes which VERSION was installed at each call, which tells
  // calls before the exchange (1.1.7) from those after it (1.2.0). It returns 0 for success or an
  // errno value.
  seams.sync = [&](const fs::path& path) {
    synced.emplace_back(path.string(), test::read_file(installed / "VERSION"));
    return 0;
  };
  ASSERT_TRUE(
      install_unpacked_update(installed, test::make_archive(test::program_entries("1.2.0")), "1.2.0", seams).ok());
  const fs::path staging = installed.parent_path() / ".pelora-tessaro.update";
  // Exactly one sync of the path while the old program was still in place; a missing, repeated or
  // late one fails.
  const auto synced_while_old = [&](const fs::path& p) {
    return std::count(synced.begin(), synced.end(), std::make_pair(p.string(), std::string("1.1.7\n"))) == 1;
  };
  for (const auto& p : {staging / "VERSION", staging / "bin/pelora-tessaro", staging / "bin", staging}) {
    EXPECT_TRUE(synced_while_old(p)) << p;
  }
  // Stops here on an empty list, because back() below would be undefined on it.
  ASSERT_FALSE(synced.empty());
  // The parent comes last because it holds the renamed folders' names: only a sync after the
  // exchange makes that change itself durable.
  EXPECT_EQ(synced.back(), std::make_pair(installed.parent_path().string(), std::string("1.2.0\n")));
  // A sync that fails stops the installation before the exchange.
  seams.sync = [](const fs::path&) { return EIO; };
  // Offers 1.3.0 because 1.2.0 is installed by now; finding 1.2.0 at the end shows that the failed
  // attempt exchanged nothing.
  auto failed = install_unpacked_update(installed, test::make_archive(test::program_entries("1.3.0")), "1.3.0", seams);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().detail.find("could not sync"), std::string::npos) << failed.error().detail;
  EXPECT_EQ(test::read_file(installed / "VERSION"), "1.2.0\n");
}

// The stop has a kind of its own, Cancelled, so a caller can tell it from a bad archive. The check
// for siblings also shows that no staging folder is left.
TEST_F(UpdateInstallTest, AStopAskedForBeforeTheExchangeLeavesTheFolderAlone) {
  InstallSeams seams;
  seams.stop_requested = [] { return true; };
  auto done = install_unpacked_update(installed, test::make_archive(test::program_entries("1.2.0")), "1.2.0", seams);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, ErrorKind::Cancelled);
  expect_untouched();
}

TEST_F(UpdateInstallTest, LeftoversOfAnUnfinishedInstallationAreRemoved) {
  (void)sandbox.file("lib/.pelora-tessaro.update/bin/pelora-tessaro", "half");
  (void)sandbox.file("lib/.pelora-tessaro.update-x1Y2z3/VERSION", "1.1.9\n");
  (void)sandbox.file("lib/.pelora-tessaro.previous/VERSION", "1.1.5\n");
  (void)sandbox.file("lib/.pelora-tessaro.updates-of-someone/keep", "x");
  // With false the two staging folders go and the previous program stays, since it may still be
  // needed to swap back. The folder named ".updates-of-someone" shares the prefix but has neither
  // the exact name nor a "-" after it, so it is kept.
  EXPECT_EQ(remove_installation_leftovers(installed, false).size(), 2u);
  EXPECT_EQ(sorted(siblings()), (std::vector<std::string>{".pelora-tessaro.previous",
                                                          ".pelora-tessaro.updates-of-someone", "pelora-tessaro"}));
  (void)remove_installation_leftovers(installed, true);
  // With true the previous program goes as well, while the foreign folder and the installed one
  // remain.
  EXPECT_EQ(sorted(siblings()), (std::vector<std::string>{".pelora-tessaro.updates-of-someone", "pelora-tessaro"}));
  EXPECT_EQ(test::read_file(installed / "VERSION"), "1.1.7\n");
}

}  // namespace
}  // namespace tessaro
