/*
 * Checks the values built into the application context and how applying an API base changes the
 * updater's permission for plain HTTP. The context can also be built on a helper thread, where an
 * exception ends the whole process and does not reach the caller.
 */
#include "shell/window/app_config.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessaro {
namespace {

TEST(AppConfig, TheUpdaterMayUsePlainHttpOnlyForABaseOnThisComputer) {
  struct Case {
    const char* base;
    bool plain_http;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},        {"http://localhost:3000", true},   {"http://LOCALHOST:3000", true},
      {"http://192.168.1.5:8080", false},     {"https://localhost:3000", false}, {"https://portal.pelora.de", false},
      {"http://127.0.0.1.evil.de:80", false}, {"http://user@evil.de:80", false},
  };
  for (const Case& c : cases) {
    AppContext context = build_app_context();
    EXPECT_FALSE(context.updater.allow_plain_http);
    apply_api_base(context, c.base);
    EXPECT_EQ(context.updater.allow_plain_http, c.plain_http) << c.base;
  }
}

TEST(AppConfig, TheBuildsValues) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.product_name, "Pelora Tessaro");
  EXPECT_EQ(context.version, "1.1.7");
  EXPECT_EQ(context.content_security_policy.size(), 194u);
  EXPECT_EQ(context.updater.install_mode, "passive");
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/tessaro/latest.json"));
  EXPECT_EQ(context.package.package_name, "pelora-tessaro");
}

TEST(AppConfig, TheContextIsBuiltOnItsHelperThread) {
  EXPECT_EQ(build_app_context_on_helper_thread().version, "1.1.7");
}

TEST(AppConfigDeathTest, AFaultWhileBuildingEndsTheProcessWith101) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a bare fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)build_app_context_on_helper_thread([]() -> AppContext { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "the generated context faulted during creation: boom");
}

}  // namespace
}  // namespace tessaro
