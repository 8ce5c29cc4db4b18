// The executable's version mode, which the updater runs on an unpacked
// program before it lets it replace the installed one: the real executable
// loads its desktop module beside it and says this build's version.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.hpp"
#include "shell/update/update_install.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

TEST(UpdateVersionMode, TheBuiltProgramSaysItsVersionOnceItsModuleHasLoaded) {
  auto said = probe_version(TESSARO_EXE_PATH, kVersionProbeTimeout);
  ASSERT_TRUE(said.ok()) << said.error().detail;
  EXPECT_EQ(*said, build::VERSION);
}

TEST(UpdateVersionMode, WithoutItsModuleTheProgramFails) {
  test::Sandbox sandbox;
  const fs::path lone = sandbox.path() / "bin/pelora-tessaro";
  fs::create_directories(lone.parent_path());
  fs::copy_file(TESSARO_EXE_PATH, lone);
  auto said = probe_version(lone, kVersionProbeTimeout);
  ASSERT_FALSE(said.ok());
  EXPECT_NE(said.error().detail.find("exit status: 1"), std::string::npos) << said.error().detail;
}

}  // namespace
}  // namespace tessaro
