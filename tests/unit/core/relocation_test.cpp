/*
 * Checks how a program bundle is copied out of a temporary location into an applications folder
 * and started from there. The directory tree is real and lies in a sandbox, while the system tools
 * are replaced by FakeTools, which reaches relocate_if_needed through the environment built by the
 * fixture. Each test lays out bundles, calls that function and judges it by its return value, the
 * files left on disk, the recorded tool calls or the log.
 */
#include "core/relocation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/log.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Records the tools asked for; "ditto" copies the folder, "defaults" answers
// the identifier kept in a file "id" inside the bundle.
class FakeTools final : public ToolRunner {
 public:
  // For defaults, the second argument must name something directly inside Contents, because the id
  // file is looked up beside it, where make_bundle puts it. A tool not handled here is recorded
  // and reported as successful without doing anything.
  ToolResult run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back(program);
    if (program == "/usr/bin/defaults") {
      const fs::path id_file = fs::path(args[1]).parent_path() / "id";
      if (!fs::exists(id_file)) return {true, 1, ""};
      std::ifstream in(id_file);
      std::string id;
      std::getline(in, id);
      // The line break mimics command output, so the caller has to cope with it when comparing
      // identifiers.
      return {true, 0, id + "\n"};
    }
    if (program == "/usr/bin/ditto") {
      if (ditto_fails) return {true, 1, ""};
      // No overwrite option is given, so this throws if a file already exists at the target; an
      // older copy must be out of the way first.
      fs::copy(args[0], args[1], fs::copy_options::recursive);
      return {true, 0, ""};
    }
    return {true, 0, ""};
  }
  bool start_detached(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back(program);
    detached_args = args;
    return true;
  }
  std::vector<std::string> calls;
  std::vector<std::string> detached_args;
  bool ditto_fails = false;
};

// The parents of the executable are MacOS, Contents and then the bundle. The second path also has
// a third ancestor, /opt, but it lacks the extension.
TEST(AppBundlePath, ThirdAncestorWithTheAppExtension) {
  EXPECT_EQ(app_bundle_path("/Volumes/X/Pelora Tessaro.app/Contents/MacOS/pelora-tessaro"),
            std::optional<fs::path>("/Volumes/X/Pelora Tessaro.app"));
  EXPECT_FALSE(app_bundle_path("/opt/pelora-tessaro/bin/pelora-tessaro").has_value());
}

struct RelocationFixture {
  test::Sandbox box;
  FakeTools tools;
  RelocationEnv env(const fs::path& bundle) {
    RelocationEnv e;
    e.bundle = bundle;
    // The order counts: the home folder is used when the first target cannot be.
    e.targets = {box.path() / "Applications", box.path() / "home/Applications"};
    e.app_id = "de.pelora.tessaro";
    // The environment points into this fixture, so the fixture must outlive it.
    e.tools = &tools;
    return e;
  }
  // Takes a path relative to the sandbox and returns the full one.
  fs::path make_bundle(const fs::path& at, const std::string& id) {
    (void)box.file((at / "Contents/MacOS/pelora-tessaro").string(), "new");
    (void)box.file((at / "Contents/id").string(), id);
    return box.path() / at;
  }
};

TEST(Relocation, NothingOutsideDiskImagesAndTranslocation) {
  RelocationFixture f;
  EXPECT_FALSE(relocate_if_needed(f.env("/Applications/Pelora Tessaro.app")));
  RelocationEnv none = f.env("/x");
  // Without a bundle path there is nothing to copy.
  none.bundle.reset();
  EXPECT_FALSE(relocate_if_needed(none));
  EXPECT_TRUE(f.tools.calls.empty());
}

TEST(Relocation, ReplacesAnOlderCopyOfItselfAndStartsTheCopy) {
  RelocationFixture f;
  // The disk image lies under the sandbox; its path must contain the marker.
  const fs::path image = f.make_bundle("AppTranslocation/Pelora Tessaro.app", "de.pelora.tessaro");
  RelocationEnv env = f.env(image);
  const fs::path old = f.make_bundle("Applications/Pelora Tessaro.app", "de.pelora.tessaro");
  (void)f.box.file("Applications/Pelora Tessaro.app/stale", "old");
  LogCapture log;
  ASSERT_TRUE(relocate_if_needed(env));
  // This file existed only in the old copy, so its absence shows that the bundle was replaced and
  // not merged.
  EXPECT_FALSE(fs::exists(old / "stale"));
  EXPECT_TRUE(fs::exists(old / "Contents/MacOS/pelora-tessaro"));
  EXPECT_EQ(f.tools.calls.back(), "/bin/sh");
  ASSERT_EQ(f.tools.detached_args.size(), 3u);
  EXPECT_EQ(f.tools.detached_args[1], "sleep 1; /usr/bin/open -n \"$0\"");
  // The shell binds the argument after the script to $0, so the path with its space is never part
  // of the script text.
  EXPECT_EQ(f.tools.detached_args[2], old.string());
  EXPECT_TRUE(log.contains(LogLevel::Info, "copied to "));
  EXPECT_NE(std::find(f.tools.calls.begin(), f.tools.calls.end(), "/usr/bin/xattr"), f.tools.calls.end());
}

TEST(Relocation, AnotherProgramOfTheSameNameIsNeverTouched) {
  RelocationFixture f;
  const fs::path image = f.make_bundle("AppTranslocation/Pelora Tessaro.app", "de.pelora.tessaro");
  const fs::path other = f.make_bundle("Applications/Pelora Tessaro.app", "com.other.app");
  LogCapture log;
  ASSERT_TRUE(relocate_if_needed(f.env(image)));
  EXPECT_TRUE(fs::exists(other / "Contents/id"));
  EXPECT_TRUE(log.contains(LogLevel::Warn, "a different app has that name"));
  // The first target is occupied by the other program, so the copy goes to the second one.
  EXPECT_EQ(f.tools.detached_args[2], (f.box.path() / "home/Applications/Pelora Tessaro.app").string());
}

TEST(Relocation, EveryTargetFailingRunsOnWhereItIs) {
  RelocationFixture f;
  f.tools.ditto_fails = true;
  const fs::path image = f.make_bundle("AppTranslocation/Pelora Tessaro.app", "de.pelora.tessaro");
  LogCapture log;
  EXPECT_FALSE(relocate_if_needed(f.env(image)));
  // One entry for each of the two targets.
  EXPECT_EQ(log.entries().size(), 2u);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "ditto failed"));
}

}  // namespace
}  // namespace tessaro
