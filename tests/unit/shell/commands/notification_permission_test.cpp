/*
 * Checks the request for notification permission and the two helpers behind it. The command goes
 * through the dispatcher and must leave the same switched-on value in the core's memory, in the
 * settings file and in the published state. The helpers are tested as plain functions: the reply's
 * exact JSON text, and the finding of an application bundle from a path.
 */
#include "shell/commands/notification_permission.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/relocation.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

using nlohmann::json;

TEST(RequestNotifications, GrantedWithoutAQuestionAndTheSwitchTurnedOn) {
  test::CoreFixture f;
  // The switch starts off, so the true values below can only come from the command.
  f.write_settings(R"({"notifications":false})");
  CommandTable table;
  register_notification_commands(table);
  LogCapture log;

  const CommandOutcome outcome = test::CommandCaller(f.core(), table).call("request_notifications");

  ASSERT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_EQ(outcome.text(), R"({"granted":true})");
  EXPECT_TRUE(f.core().store().lock()->settings.notifications);
  EXPECT_EQ(json::parse(test::read_file(f.sandbox.path() / "settings.json"))["notifications"], true);
  const auto states = f.shell.events_named("state-changed");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(json::parse(states[0].payload)["notifications"], true);
  EXPECT_TRUE(log.contains(LogLevel::Info, "not an app bundle, notification permission not asked"));
  // Turning the switch on shows no notification by itself.
  EXPECT_TRUE(f.shell.notifications().empty());
}

TEST(NotificationPermissionJson, Compact) {
  EXPECT_EQ(notification_permission_json({true}), R"({"granted":true})");
  EXPECT_EQ(notification_permission_json({false}), R"({"granted":false})");
}

// Whether an executable runs from an application bundle: the third ancestor
// of its path, with the extension "app" exactly.
TEST(AppBundlePath, Table) {
  struct Case {
    const char* executable;
    std::optional<std::string> bundle;
  };
  // Counting goes up from the file. For "/opt/X.app/a/b/pelora-tessaro" the ancestors are "b", "a"
  // and "X.app", a hit; with one level less the third is "/opt", with one more it is "a", and
  // neither ends in ".app".
  const Case cases[] = {
      {"/Applications/Pelora Tessaro.app/Contents/MacOS/pelora-tessaro", "/Applications/Pelora Tessaro.app"},
      // The two levels between play no part.
      {"/opt/X.app/a/b/pelora-tessaro", "/opt/X.app"},
      {"/opt/X.APP/Contents/MacOS/pelora-tessaro", std::nullopt},
      {"/opt/X.app/pelora-tessaro", std::nullopt},           // directly in the bundle
      {"/opt/X.app/Contents/pelora-tessaro", std::nullopt},  // two levels
      {"/X.app/a/b/c/pelora-tessaro", std::nullopt},         // four levels
      {"/opt/pelora-tessaro/bin/pelora-tessaro", std::nullopt},
      {"pelora-tessaro", std::nullopt},
      {"/pelora-tessaro", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bundle = app_bundle_path(c.executable);
    EXPECT_EQ(bundle ? std::optional<std::string>(bundle->string()) : std::nullopt, c.bundle) << c.executable;
  }
}

}  // namespace
}  // namespace tessaro
