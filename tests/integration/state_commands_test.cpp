// pair and unpair through the dispatcher against the dev portal: the
// requests they send and what a failed unpair request does (nothing but a
// log line: the computer is unpaired all the same).
#include "shell/commands/state_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/core.hpp"
#include "core/log.hpp"
#include "portal/api.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/dev_portal_pairing.hpp"
#include "support/portal_fixture.hpp"
// Without the dev portal's header the fixture and its tests are left out, and the namespace stays
// empty.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

namespace tessaro {
namespace {

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kUnpairPath = "/api/tessaro/v1/unpair";

// Placed in the store before an unpair, so that an empty activity list afterwards shows it was
// cleared and not empty all along.
ActivityItem an_activity() {
  ActivityItem item;
  item.id = "a1";
  item.file_name = "Reise.pdf";
  return item;
}

class StateCommandsWithPortal : public ::testing::Test {
 protected:
  // net and table are both constructed before this body runs, so the commands are registered in a
  // finished table.
  StateCommandsWithPortal() : net(portal_options()) { register_state_commands(table); }

  // Static because it is called while net is still being initialised, before the fixture's members
  // are ready.
  static dev::DevPortalOptions portal_options() {
    dev::DevPortalOptions options;
    // A fixed code lets the tests type it themselves instead of asking the portal for one.
    options.pairing_code = "K7PX-M3QD";
    return options;
  }

  // Connects the core to the portal without pairing it. The pair command under test has to send
  // the one pair request that is counted later.
  void use_portal() { ASSERT_TRUE(net.connect()); }

  CommandOutcome call(std::string_view name, std::string_view args = "{}") {
    return test::CommandCaller(net.fx.core(), table).call(name, args);
  }

  // Unpaired and back at the guided setup, in memory, on disk and in the reply.
  void expect_reset(const CommandOutcome& outcome) {
    // A refusal carries a plain sentence, on which json::parse would throw, so this has to be
    // checked first.
    ASSERT_FALSE(outcome.refused()) << outcome.text();
    const json state = json::parse(outcome.text());
    EXPECT_EQ(state["paired"], false);
    EXPECT_EQ(state["onboarded"], false);
    EXPECT_EQ(state["agency"], nullptr);
    EXPECT_FALSE(is_paired(net.fx.core()));
    EXPECT_FALSE(fs::exists(net.fx.sandbox.path() / "device-token"));
    EXPECT_TRUE(net.fx.core().store().lock()->activity.empty());
    EXPECT_EQ(net.fx.events.count("clear_trip"), 1u);
  }

  test::PortalCore net;
  CommandTable table;
};

TEST_F(StateCommandsWithPortal, PairRepliesThePairedState) {
  use_portal();
  // The code is typed in lower case with a space, while the portal was set up with "K7PX-M3QD".
  // Pairing has to succeed all the same.
  const CommandOutcome outcome = call("pair", R"({"code":"k7px m3qd"})");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  const json state = json::parse(outcome.text());
  EXPECT_EQ(state["paired"], true);
  // Pairing alone does not finish the guided setup.
  EXPECT_EQ(state["onboarded"], false);
  EXPECT_FALSE(state["agency"]["name"].get<std::string>().empty());
  EXPECT_EQ(device_token(net.fx.core()), std::optional<std::string>(net.portal.issued_token()));
  EXPECT_EQ(net.portal.requests_to("POST", "/api/tessaro/v1/pair").size(), 1u);
}

TEST_F(StateCommandsWithPortal, APairingThePortalRefusesIsRefusedWithItsSentence) {
  use_portal();
  dev::Override refusal;
  // The portal's own sentence must reach the caller unchanged, and no token may be left in memory
  // or on disk.
  refusal.status = 422;
  refusal.body = R"({"error":"Dieser Code ist abgelaufen. Bitte lassen Sie sich im Portal einen neuen zeigen."})";
  net.portal.set_override("POST", "/api/tessaro/v1/pair", refusal);
  const CommandOutcome outcome = call("pair", R"({"code":"K7PX-M3QD"})");
  EXPECT_TRUE(outcome.refused());
  EXPECT_EQ(outcome.text(), "Dieser Code ist abgelaufen. Bitte lassen Sie sich im Portal einen neuen zeigen.");
  EXPECT_FALSE(is_paired(net.fx.core()));
  EXPECT_FALSE(fs::exists(net.fx.sandbox.path() / "device-token"));
}

TEST_F(StateCommandsWithPortal, AConfirmedUnpairDropsTheTokenOnBothSides) {
  ASSERT_TRUE(test::pair_with_dev_portal(net.fx, net.portal));
  // Copied before the unpair, because afterwards the portal has no issued token left to compare
  // the header with.
  const std::string token = net.portal.issued_token();
  net.fx.core().store().lock()->activity.push_back(an_activity());
  // Starts after pairing, so the entries checked below come from the unpair.
  LogCapture log;

  const CommandOutcome outcome = call("unpair");

  expect_reset(outcome);
  const auto sent = net.portal.requests_to("POST", kUnpairPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(net.portal.issued_token(), "");
  EXPECT_TRUE(log.contains(LogLevel::Info, "unpaired"));
  // A confirmed unpair must not log the line that belongs to the failure cases of the next test.
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.message.find("not confirmed"), std::string::npos) << entry.message;
  }
}

TEST_F(StateCommandsWithPortal, AnUnpairTheServerDoesNotConfirmStillResets) {
  struct Case {
    const char* what;
    // Optional because a stopped portal gives no answer at all, which an override could not
    // express.
    std::optional<dev::Override> answer;  // none: the portal is not running
    std::string logged;                   // the sentence after "unpair not confirmed by the server: "
  };
  const auto answer = [](int status, std::string body) {
    dev::Override o;
    o.status = status;
    o.body = std::move(body);
    return o;
  };
  // The stopped portal comes first, so the second case also has to bring it back up. The rest
  // differ in what the server answers: an error with a sentence, a rejected token, and a 200 whose
  // body cannot be read.
  const Case cases[] = {
      {"out of reach", std::nullopt, api_error_message(ApiError::offline())},
      {"down for maintenance", answer(503, R"({"error":"Wartung bis 10 Uhr."})"), "Wartung bis 10 Uhr."},
      // A token the portal no longer accepts is no reason to stop: it is
      // what unpairing gives up anyway, and no token_rejected follows.
      {"token no longer accepted", answer(401, R"({"error":"Gerät unbekannt."})"), "Gerät unbekannt."},
      {"an answer that is no JSON", answer(200, "<html>"), api_error_message(unexpected_answer_error(200))},
  };
  // Remembers whether the previous case stopped the portal. Case one leaves it false, case two
  // restarts the portal and sets it back to true, and cases three and four go on with the same
  // one.
  bool running = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a paired core and the unpair resets it, so the core is new every time while
    // the portal and the command table are shared.
    test::CoreFixture fresh;
    if (!running) net.portal.start("127.0.0.1");
    running = true;
    // Pairing needs a portal that answers, so it comes after the restart and before the override
    // or the stop below.
    ASSERT_TRUE(test::pair_with_dev_portal(fresh, net.portal));
    fresh.core().store().lock()->activity.push_back(an_activity());
    net.portal.clear_requests();
    if (c.answer) {
      net.portal.set_override("POST", kUnpairPath, *c.answer);
    } else {
      net.portal.stop();
      running = false;
    }
    LogCapture log;

    // Calls through its own CommandCaller because the fixture's call() would address net's core
    // instead of the fresh one.
    const CommandOutcome outcome = test::CommandCaller(fresh.core(), table).call("unpair");

    ASSERT_FALSE(outcome.refused()) << outcome.text();
    const json state = json::parse(outcome.text());
    EXPECT_EQ(state["paired"], false);
    EXPECT_EQ(state["onboarded"], false);
    EXPECT_FALSE(is_paired(fresh.core()));
    EXPECT_FALSE(fs::exists(fresh.sandbox.path() / "device-token"));
    EXPECT_TRUE(fresh.core().store().lock()->activity.empty());
    EXPECT_EQ(fresh.events.count("clear_trip"), 1u);
    // A 401 elsewhere means the token was rejected and has its own handling. During an unpair that
    // must not start, so the main window is not asked to show.
    EXPECT_EQ(fresh.events.count("show_main_window"), 0u) << "no token-rejected handling";
    // The reason is logged word for word: the server's sentence if it sent one, otherwise the
    // client's own message for that error.
    EXPECT_TRUE(log.contains(LogLevel::Info, "unpair not confirmed by the server: " + c.logged));
    EXPECT_TRUE(log.contains(LogLevel::Info, "unpaired"));
    // An override stays in force until it is cleared, so it is removed before the next case sets
    // up its own answer.
    net.portal.clear_overrides();
  }
}

#endif

}  // namespace
}  // namespace tessaro
