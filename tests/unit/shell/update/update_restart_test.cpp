// The restart's request against a quit: whichever the shell took first wins,
// and a restart that the shell did not take is never recorded.
#include "shell/update/update_restart.hpp"

#include <gtest/gtest.h>

#include "headless/headless_shell.hpp"

namespace tessaro {
namespace {

TEST(UpdateRestart, AQuitThatCameFirstWinsAndNoRestartIsRecorded) {
  struct Case {
    const char* name;
    bool run_loop;  // the main loop has also ended before the restart asks
  };
  for (const Case& c : {Case{"the quit taken", false}, Case{"the loop over", true}}) {
    SCOPED_TRACE(c.name);
    HeadlessShell shell;
    ASSERT_TRUE(shell.exit_app(0));
    if (c.run_loop) {
      EXPECT_EQ(shell.run_main_loop(), 0);
    }
    EXPECT_FALSE(restart_into(shell, "/opt/new/bin/pelora-tessaro"));
    EXPECT_EQ(shell.restart_requested(), std::nullopt);
    if (!c.run_loop) {
      EXPECT_EQ(shell.run_main_loop(), 0);  // ends for the quit
    }
  }
}

TEST(UpdateRestart, ARestartThatCameFirstIsRecordedAndAQuitAfterItChangesNothing) {
  HeadlessShell shell;
  ASSERT_TRUE(restart_into(shell, "/opt/new/bin/pelora-tessaro"));
  (void)shell.exit_app(3);
  EXPECT_EQ(shell.run_main_loop(), 0);
  EXPECT_EQ(requested_restart(), "/opt/new/bin/pelora-tessaro");
  EXPECT_EQ(shell.restart_requested(), "/opt/new/bin/pelora-tessaro");
}

}  // namespace
}  // namespace tessaro
