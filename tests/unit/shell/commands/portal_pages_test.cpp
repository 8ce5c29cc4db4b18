// open_url through the dispatcher: the address handed to the desktop, exactly,
// for every target and identifier a page may send.
#include "shell/commands/portal_pages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/core.hpp"
#include "core/log.hpp"
#include "portal/api.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"

namespace tessaro {
namespace {

// Runs each test once for every portal base in the list at the end of the file; GetParam() is that
// base.
class OpenUrl : public ::testing::TestWithParam<std::string> {
 protected:
  OpenUrl() {
    auto client = ApiClient::create(GetParam(), test::test_device());
    EXPECT_TRUE(client.ok());
    // A constructor cannot use the fatal ASSERT macros, so a failed client is reported by EXPECT
    // and then left out, as value() has nothing to give in that case.
    if (client.ok()) f.core().set_api(client.value());
    register_portal_page_commands(table);
  }
  CommandOutcome call(const std::string& args) { return test::CommandCaller(f.core(), table).call("open_url", args); }

  test::CoreFixture f;
  CommandTable table;
};

TEST_P(OpenUrl, TargetsAndIdentifiers) {
  const std::string base = GetParam();
  // The longest identifier that is accepted: 4 + 56 + 4 = 64 characters, with capitals, small
  // letters, digits, "-" and "_". The one below is a single character longer and must be refused.
  const std::string id64 = "Ab-_" + std::string(56, 'x') + "0189";
  ASSERT_EQ(id64.size(), 64u);
  const std::string id65 = id64 + "z";
  struct Case {
    std::string args;
    std::string address;  // empty: refused with `sentence`, nothing opened
    std::string sentence;
  };
  // The targets treat `id` differently. "help", "trips" and "tessaro" ignore it, "trip" cannot do
  // without it, and "draft" opens the list of drafts when it is missing or null. An empty text is
  // not the same as a missing one: it is refused for a draft too. Targets must match exactly, so
  // "Trips" and "help " are unknown.
  const Case cases[] = {
      {R"({"target":"help"})", base + "/tessaro#hilfe", ""},
      {R"({"target":"help","id":"../../x?y"})", base + "/tessaro#hilfe", ""},  // ignored, however it looks
      {R"({"target":"trips","id":null})", base + "/portal/tourlotse/reisen", ""},
      {R"({"target":"tessaro","id":"t-1"})", base + "/portal/tourlotse/tessaro", ""},
      {R"({"target":"trip","id":")" + id64 + R"("})", base + "/portal/tourlotse/reisen/" + id64, ""},
      {R"({"target":"trip","id":"r_17"})", base + "/portal/tourlotse/reisen/r_17", ""},
      {R"({"target":"trip"})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"trip","id":null})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"trip","id":""})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"trip","id":")" + id65 + R"("})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"trip","id":"r1/../admin"})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"trip","id":"r1#x"})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"trip","id":"r 1"})", "", "Diese Reise kann nicht geöffnet werden."},
      {R"({"target":"draft"})", base + "/portal/tourlotse/entwuerfe", ""},
      {R"({"target":"draft","id":null})", base + "/portal/tourlotse/entwuerfe", ""},
      {R"({"target":"draft","id":"e-42"})", base + "/portal/tourlotse/entwuerfe#entwurf-e-42", ""},
      {R"({"target":"draft","id":"entwürf"})", "", "Dieser Entwurf kann nicht geöffnet werden."},
      {R"({"target":"draft","id":""})", "", "Dieser Entwurf kann nicht geöffnet werden."},
      {R"({"target":"draft","id":")" + id65 + R"("})", "", "Dieser Entwurf kann nicht geöffnet werden."},
      {R"({"target":"Trips"})", "", "Diese Seite kann nicht geöffnet werden."},
      {R"({"target":"help "})", "", "Diese Seite kann nicht geöffnet werden."},
      {R"({"target":"https://example.org"})", "", "Diese Seite kann nicht geöffnet werden."},
      {R"({"target":""})", "", "Diese Seite kann nicht geöffnet werden."},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The shell keeps the addresses of all earlier cases, so each case is judged by the growth of
    // the list: none after a refusal, exactly one after a success.
    const std::size_t opened_before = f.shell.opened_urls().size();
    const CommandOutcome outcome = call(c.args);
    if (c.address.empty()) {
      EXPECT_TRUE(outcome.refused());
      EXPECT_EQ(outcome.text(), c.sentence);
      EXPECT_EQ(f.shell.opened_urls().size(), opened_before);
    } else {
      EXPECT_FALSE(outcome.refused()) << outcome.text();
      // A success has nothing to tell the page and replies with a JSON null.
      EXPECT_EQ(outcome.text(), "null");
      ASSERT_EQ(f.shell.opened_urls().size(), opened_before + 1);
      EXPECT_EQ(f.shell.opened_urls().back(), c.address);
    }
  }
  // The capture spans the whole table, so one logged line from any case would fail here.
  EXPECT_TRUE(log.entries().empty()) << "refusals are not logged";
}

// Here the request itself is valid and the desktop fails. The reason goes to the log as a warning,
// while the page gets only a fixed sentence without it.
TEST_P(OpenUrl, ABrowserThatDoesNotOpenIsLoggedAndRefused) {
  f.shell.fail_open_url("no handler for the scheme http");
  LogCapture log;
  const CommandOutcome outcome = call(R"({"target":"help"})");
  EXPECT_TRUE(outcome.refused());
  EXPECT_EQ(outcome.text(), "Der Browser konnte nicht geöffnet werden.");
  EXPECT_TRUE(log.contains(LogLevel::Warn, "browser did not open: no handler for the scheme http"));
}

// The built-in portal's form and a local API base, as PELORA_TESSARO_API
// sets it: every page moves with the base.
INSTANTIATE_TEST_SUITE_P(Bases, OpenUrl, ::testing::Values("https://portal.pelora.example", "http://127.0.0.1:8765"));

}  // namespace
}  // namespace tessaro
