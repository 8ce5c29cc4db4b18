/*
 * Shows a notification through the core's shell and checks what arrives there: a fixed title, the
 * body byte for byte, and an error when the service refuses.
 */
#include "shell/commands/notice.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

TEST(ShowNotification, TheProductNameIsTheTitleAndTheBodyGoesOutAsGiven) {
  test::CoreFixture f;
  // Neither trimmed nor shortened: the callers build the whole text.
  const std::string body =
      "  Reise T-1042 angelegt: Mallorca \xE2\x80\x93 Familie M\xC3\xBCller\n" + std::string(600, 'x');
  ASSERT_TRUE(show_notification(f.core(), body).ok());
  const auto shown = f.shell.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Pelora Tessaro");
  EXPECT_EQ(shown[0].body, body);
}

// Switching notifications off in the settings does not hold this call back, so a caller that wants
// to respect the switch has to look at it itself.
TEST(ShowNotification, DoesNotLookAtTheNotificationsSetting) {
  test::CoreFixture f;
  f.core().store().lock()->settings.notifications = false;
  ASSERT_TRUE(show_notification(f.core(), "Code kopiert").ok());
  EXPECT_EQ(f.shell.notifications().size(), 1u);
}

TEST(ShowNotification, ARefusingServiceIsReported) {
  test::CoreFixture f;
  f.shell.refuse_notifications(true);
  const auto result = show_notification(f.core(), "Reise angelegt");
  ASSERT_FALSE(result.ok());
  // Only a reason of some kind is required; its wording is left open.
  EXPECT_FALSE(result.error().detail.empty());
}

}  // namespace
}  // namespace tessaro
