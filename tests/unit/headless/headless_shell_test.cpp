#include "headless/headless_shell.hpp"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(HeadlessShell, KeepsEventsForTestsAndDropsThemForTheProgram) {
  HeadlessShell kept;
  HeadlessShell dropped(HeadlessShell::Events::Dropped);
  for (int i = 0; i < 3; ++i) {
    kept.emit_all("state-changed", "{}");
    dropped.emit_all("state-changed", "{}");
  }
  EXPECT_EQ(kept.events().size(), 3u);
  EXPECT_TRUE(dropped.events().empty());
}

}  // namespace
}  // namespace tessaro
