// Pairing against the dev portal: what is sent, what is kept, every
// sentence a failed request ends in, and one pairing at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "portal/api.hpp"
#include "portal/pairing.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/portal_fixture.hpp"
// Calls pair_with_code against a dev portal and checks the request it sends, what it stores and
// the sentence it returns, where nullopt means success. The fixture connects the core to the
// portal but leaves it unpaired. A test may pass its own heartbeat step, which runs inside the
// pairing and so can look at the state at that moment or start a second pairing. Failures come
// from overridden answers, a stopped portal or a blocked token file, and must leave the core
// unpaired.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

namespace tessaro {
namespace {

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace fs = std::filesystem;

const std::string kHost = build::PORTAL_HOST;
const std::string kPairPath = "/api/tessaro/v1/pair";
constexpr const char* kCode = "K7PX-M3QD";

dev::DevPortalOptions portal_options() {
  dev::DevPortalOptions options;
  options.pairing_code = kCode;
  return options;
}

// cut_body makes the portal break off the body, which stands for a connection lost in the middle
// of an answer.
dev::Override answer(int status, std::string body, bool cut_body = false) {
  dev::Override o;
  o.status = status;
  o.body = std::move(body);
  o.cut_body = cut_body;
  return o;
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net.connect()); }

  [[nodiscard]] Core& core() { return net.core(); }
  [[nodiscard]] fs::path data(std::string_view name) const { return net.fx.sandbox.path() / name; }
  [[nodiscard]] std::size_t pair_requests() const { return net.portal.requests_to("POST", kPairPath).size(); }

  // Nothing of the pairing reached the disk or the memory.
  void expect_unchanged() {
    // Looks at memory and disk separately, since a pairing stored in only one of them would show
    // up either at once or after the next start.
    EXPECT_FALSE(is_paired(core()));
    EXPECT_EQ(device_token(core()), std::nullopt);
    EXPECT_FALSE(fs::exists(data("device-token")));
    EXPECT_FALSE(fs::exists(data("settings.json")));
    EXPECT_FALSE(core().store().lock()->settings.agency.has_value());
  }

  test::PortalCore net{portal_options()};
};

TEST_F(PairingTest, APairingSendsTheCodeAndKeepsTokenAgencyAndDevice) {
  LogCapture log;
  std::optional<std::string> settings_at_heartbeat;
  bool token_in_use_at_heartbeat = false;
  // Starts as true, the failing value, so the check below also fails if the heartbeat step never
  // runs.
  bool heartbeat_loop_woken_before = true;
  int heartbeats = 0;
  // Records the state at the moment of the call. This proves the order: settings.json and the
  // token are in place before the heartbeat, and the loop is woken only after it.
  const auto heartbeat = [&](Core& c) {
    ++heartbeats;
    settings_at_heartbeat = test::read_file(data("settings.json"));
    token_in_use_at_heartbeat = device_token(c).has_value();
    heartbeat_loop_woken_before = net.fx.events.count("wake_heartbeat") > 0;
  };

  // Typed in lower case with a space; the request below carries K7PX-M3QD, so the code is brought
  // into its normal form before it is sent.
  ASSERT_EQ(pair_with_code(core(), "k7px m3qd", heartbeat), std::nullopt);

  const auto sent = net.portal.requests_to("POST", kPairPath);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as one string, so the order of the keys and the missing spaces count as well as the
  // values.
  EXPECT_EQ(sent[0].body,
            R"json({"code":"K7PX-M3QD","device":{"appVersion":"1.1.7","arch":"x86_64","name":"Büro-Mac",)json"
            R"json("osVersion":"Debian GNU/Linux 12 (bookworm)","platform":"linux"}})json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // No token exists before the pairing, so the request must not claim one.
  EXPECT_FALSE(sent[0].has_header("Authorization"));

  const std::string token = net.portal.issued_token();
  // Must hold before the search through the log at the end: an empty string is found in every
  // message.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(test::read_file(data("device-token")), token);
  struct stat st {};
  ASSERT_EQ(::stat(data("device-token").c_str(), &st), 0);
  // The mask 07777 keeps the permission bits together with setuid, setgid and sticky; 0600 leaves
  // reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(device_token(core()), std::optional<std::string>(token));
  EXPECT_TRUE(is_paired(core()));

  // settings.json as the heartbeat found it, before anything else touched it.
  ASSERT_TRUE(settings_at_heartbeat.has_value());
  auto settings = deserialize_settings(*settings_at_heartbeat);
  ASSERT_TRUE(settings.ok()) << settings.error().detail;
  ASSERT_TRUE(settings->agency.has_value());
  EXPECT_FALSE(settings->agency->name.empty());
  ASSERT_TRUE(settings->device.has_value());
  EXPECT_TRUE(settings->device->id.has_value() && settings->device->id->starts_with("device-"));
  EXPECT_EQ(settings->device->name, "Büro-Mac");
  EXPECT_FALSE(settings->paused);
  // Present and false, which differs from absent; the search for the text below shows that the
  // false is really written to the file.
  EXPECT_EQ(settings->onboarded, std::optional<bool>(false));
  EXPECT_EQ(settings->last_diagnostics_at, std::nullopt);
  EXPECT_NE(settings_at_heartbeat->find("\"onboarded\": false"), std::string::npos);

  EXPECT_EQ(heartbeats, 1);
  EXPECT_TRUE(token_in_use_at_heartbeat);
  EXPECT_FALSE(heartbeat_loop_woken_before) << "the loop is woken after the pairing's own heartbeat";
  EXPECT_EQ(net.fx.events.count("wake_heartbeat"), 1u);
  EXPECT_FALSE(net.fx.shell.events_named("state-changed").empty());

  EXPECT_TRUE(log.contains(LogLevel::Info, "paired with " + settings->agency->name));
  EXPECT_TRUE(log.contains(LogLevel::Info, "device token stored in the file (no keyring)"));
  // Goes through every captured entry whatever its level, and the capture began before the
  // pairing, so a token logged at any step of it would be found.
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.message.find(token), std::string::npos) << "a log line of " << entry.target << " carries the token";
  }
}

TEST_F(PairingTest, ThePairingsOwnHeartbeatAsksForTheStatusWithTheNewToken) {
  // Leaves out the third argument, so the default heartbeat step runs and really asks the portal.
  ASSERT_EQ(pair_with_code(core(), kCode), std::nullopt);
  const auto status = net.portal.requests_to("GET", "/api/tessaro/v1/status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.front().header("Authorization"), "Bearer " + net.portal.issued_token());
  EXPECT_TRUE(is_paired(core()));
}

TEST_F(PairingTest, EveryFailedRequestEndsInItsSentenceAndChangesNothing) {
  const std::string in_a_minute = pairing_unavailable_sentence();
  EXPECT_EQ(in_a_minute, kHost + " ist gerade nicht erreichbar. Bitte versuchen Sie es in einer Minute noch einmal.");
  const std::string offline = "Keine Verbindung zu " + kHost + ". Bitte prüfen Sie die Internetverbindung.";
  struct Case {
    const char* name;
    dev::Override answer;
    std::string sentence;
  };
  dev::Override html = answer(404, "<html>nope</html>");
  html.content_type = "text/html";
  // For 401 and 422 the portal's own text is returned unchanged, outer spaces included, while a
  // text of spaces only counts as none and gives way to a fixed sentence. For 429 and 503 the
  // portal's text is ignored. A 200 that lacks a needed field counts as unavailable, but one whose
  // body breaks off counts as no connection.
  const Case cases[] = {
      {"401 with a text", answer(401, R"({"error":"  Dieser Code ist abgelaufen.  "})"),
       "  Dieser Code ist abgelaufen.  "},
      {"401 without a text", answer(401, R"({"error":"   "})"),
       "Dieser Computer ist nicht mehr mit Ihrem Reisebüro verbunden. Bitte verbinden Sie ihn neu."},
      {"403", answer(403, ""), "Der Zugang Ihres Reisebüros ist derzeit gesperrt."},
      {"422 with a text", answer(422, R"({"error":"Der Code ist nicht gültig."})"), "Der Code ist nicht gültig."},
      {"404 with HTML", html, kHost + " hat die Anfrage abgelehnt."},
      {"429 with a text", answer(429, R"({"error":"Zu viele Versuche."})"), in_a_minute},
      {"500", answer(500, ""), in_a_minute},
      {"503 with a text", answer(503, R"({"error":"Wartung"})"), in_a_minute},
      {"304", answer(304, ""), in_a_minute},
      {"200 without deviceId", answer(200, R"({"token":"t","agency":{"name":"A"}})"), in_a_minute},
      {"200 with agency null", answer(200, R"({"token":"t","deviceId":"d","agency":null})"), in_a_minute},
      {"200 with an empty body", answer(200, ""), in_a_minute},
      {"body cut short", answer(200, R"({"token":"t","deviceId":"d","agency":{"name":"A"}})", /*cut_body=*/true),
       offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.portal.set_override("POST", kPairPath, c.answer);
    // The cases share one core and one portal, so each also relies on the one before having left
    // nothing behind.
    EXPECT_EQ(pair_with_code(core(), kCode, {}), std::optional<std::string>(c.sentence));
    expect_unchanged();
  }
  // One request for each case: a failed pairing is not repeated by itself.
  EXPECT_EQ(pair_requests(), std::size(cases));
}

TEST_F(PairingTest, APortalThatIsNotThereGivesTheNoConnectionSentence) {
  net.portal.stop();
  EXPECT_EQ(pair_with_code(core(), kCode, {}),
            std::optional<std::string>("Keine Verbindung zu " + kHost + ". Bitte prüfen Sie die Internetverbindung."));
  expect_unchanged();
}

TEST_F(PairingTest, ATokenThatCannotBeStoredLeavesTheProgramUnpaired) {
  // A folder that is not empty under the token's name: the rename fails.
  (void)net.fx.sandbox.file("device-token/inside", "x");
  LogCapture log;
  int heartbeats = 0;

  EXPECT_EQ(pair_with_code(core(), kCode, [&](Core&) { ++heartbeats; }),
            std::optional<std::string>(kTokenNotStoredSentence));

  // The failure comes after the portal's answer, so this covers a token that was issued but could
  // not be kept.
  EXPECT_EQ(pair_requests(), 1u) << "the portal had issued a token";
  EXPECT_FALSE(is_paired(core()));
  EXPECT_EQ(device_token(core()), std::nullopt);
  // The settings are missing as well: a failed token store ends the pairing before they are
  // written, and the heartbeat step is not reached.
  EXPECT_FALSE(fs::exists(data("settings.json")));
  EXPECT_FALSE(fs::exists(data("device-token.tmp")));
  EXPECT_EQ(heartbeats, 0);
  // Taken once, so that the iterator found and the end it is compared with belong to the same
  // vector.
  const auto entries = log.entries();
  const auto line = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == LogLevel::Error && e.target == log_target::kPairing;
  });
  ASSERT_NE(line, entries.end());
  // Only the start is fixed, because the rest is the reason for the failed rename.
  EXPECT_TRUE(line->message.starts_with("token not stored: rename device-token.tmp: ")) << line->message;
  EXPECT_EQ(line->message.find(net.portal.issued_token()), std::string::npos) << "the ERROR line carries the token";
}

TEST_F(PairingTest, AlreadyPairedSendsNothing) {
  // Pairs the core through its fixture without asking the portal, so any recorded request would
  // come from the call below.
  net.fx.pair();
  EXPECT_EQ(pair_with_code(core(), kCode, {}),
            std::optional<std::string>("Dieser Computer ist bereits mit Reisebüro Sonnenschein verbunden."));
  EXPECT_TRUE(net.portal.requests().empty());
}

TEST_F(PairingTest, ASecondPairingWhileOneRunsIsRefusedAndOneAfterItFindsThePairing) {
  std::optional<std::string> while_running;
  // The inner call runs on the same thread as the outer one. It has to be refused at once: if it
  // waited for the running pairing to end, neither would return.
  ASSERT_EQ(pair_with_code(core(), kCode, [&](Core& c) { while_running = pair_with_code(c, kCode, {}); }),
            std::nullopt);
  // Asked from inside the first pairing (its heartbeat step), as the
  // command-line task would be while the setup's pairing runs.
  EXPECT_EQ(while_running, std::optional<std::string>(kPairingBusySentence));
  // Still one request, the outer pairing's: the refused call sent nothing.
  EXPECT_EQ(pair_requests(), 1u);

  ASSERT_TRUE(core().store().lock()->settings.agency.has_value());
  const std::string agency = core().store().lock()->settings.agency->name;
  // With the first pairing finished, the answer is no longer the busy sentence but the one that
  // names the agency, and again no request goes out.
  EXPECT_EQ(pair_with_code(core(), kCode, {}), std::optional<std::string>(already_paired_sentence(agency)));
  EXPECT_EQ(pair_requests(), 1u);
}

#endif  // TESSARO_HAVE_DEV_PORTAL

}  // namespace
}  // namespace tessaro
