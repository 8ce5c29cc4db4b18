#include "headless/headless_shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// The program without a display publishes a tray view and may notify with
// every document: it must not hold one of each per document for ever.
TEST(HeadlessShell, TheProgramKeepsOnlyTheNewestTrayViewAndNoNotifications) {
  HeadlessShell kept;
  HeadlessShell dropped(HeadlessShell::Events::Dropped);
  for (int i = 0; i < 3; ++i) {
    const TrayView view{"Pelora Tessaro " + std::to_string(i), false, {}};
    kept.show_tray(view);
    dropped.show_tray(view);
    EXPECT_EQ(kept.show_notification("Pelora Tessaro", "Neue Reise übernommen."), std::nullopt);
    EXPECT_EQ(dropped.show_notification("Pelora Tessaro", "Neue Reise übernommen."), std::nullopt);
  }
  EXPECT_EQ(kept.tray_views().size(), 3u);
  EXPECT_EQ(kept.notifications().size(), 3u);
  ASSERT_EQ(dropped.tray_views().size(), 1u);
  EXPECT_EQ(dropped.tray_views().front().title, "Pelora Tessaro 2");
  EXPECT_TRUE(dropped.notifications().empty());
}

}  // namespace
}  // namespace tessaro
