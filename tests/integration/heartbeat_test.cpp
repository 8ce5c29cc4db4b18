// The status heartbeat and the diagnostics report against the dev portal on
// 127.0.0.1: a real round trip through the portal client, with the core on
// a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <string>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "portal/api.hpp"
#include "portal/diagnostics.hpp"
#include "portal/heartbeat.hpp"
#include "support/core_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/portal_fixture.hpp"
// Drives heartbeat_once by hand, round by round, against a dev portal and checks what each answer
// does to the core: its settings, its pairing, its online flag and the time of the last status. A
// test sets the portal's answer, runs a round and then reads the requests the portal recorded. The
// daily report follows the fake clock, so a day passes with one call; only the wait for a
// background task uses real time. Without the dev portal's header the macro stays undefined and no
// test is compiled.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace tessaro {
namespace {

using namespace std::chrono_literals;

const std::string kStatusPath = "/api/tessaro/v1/status";
const std::string kDiagnosticsPath = "/api/tessaro/v1/diagnostics";
const std::string kHost = build::PORTAL_HOST;

// Matches the whole message together with its level and target, so a line that merely contains the
// text does not count.
bool logged(const LogCapture& log, LogLevel level, std::string_view target, std::string_view message) {
  for (const auto& e : log.entries()) {
    if (e.level == level && e.target == target && e.message == message) return true;
  }
  return false;
}

// A core paired with the dev portal: the portal issued the token the core
// holds.
class HeartbeatPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unpaired core by accident.
    ASSERT_TRUE(net.pair(DeviceInfo{.name = "Empfang",
                                    .platform = "linux",
                                    .arch = "x86_64",
                                    .os_version = "Debian GNU/Linux 12 (bookworm)",
                                    .app_version = build::VERSION}));
  }

  Core& core() { return net.core(); }
  // Returns a copy, and the lock ends with the statement. A later round can therefore take the
  // store, and a copy kept from before it still shows the old values.
  Settings settings() { return core().store().lock()->settings; }
  std::string settings_file() { return test::read_file(net.fx.sandbox.path() / "settings.json"); }

  test::PortalCore net;
  LastStatus last_status_;  // the heartbeat's memory of the last answer
};

TEST_F(HeartbeatPortal, StatusRoundAppliesTheAnswerAndSendsTheFirstReport) {
  net.portal.set_status_answer({
      {"agency", {{"name", "Reisebüro Sonnenschein"}, {"slug", "sonnenschein"}}},
      {"device", {{"name", "Empfang links"}}},
      {"markers",
       {{"booking", {"Buchungsbestätigung"}},
        {"agency", {"Sonnenschein"}},
        {"travel", {"Flug"}},
        {"nonTravel", {"Mahnung"}}}},
      {"limits", {{"maxFileBytes", 100'000'000}}},
      {"latestVersion", "1.0.0"},
      {"autoImport", true},
  });
  // Start offline, so that the online flag checked below can only have been set by this round.
  set_online(core(), false);

  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);

  const auto status_requests = net.portal.requests_to("GET", kStatusPath);
  ASSERT_EQ(status_requests.size(), 1u);
  EXPECT_EQ(status_requests[0].header("Authorization"), "Bearer " + net.portal.issued_token());

  const Settings s = settings();
  EXPECT_EQ(s.markers.booking, std::vector<std::string>{"Buchungsbestätigung"});
  EXPECT_EQ(s.markers.non_travel, std::vector<std::string>{"Mahnung"});
  // The answer asked for 100'000'000 bytes, but the setting ends at 67'108'864, which is 64 * 1024
  // * 1024: a larger limit from the portal is cut to this one. The same number must reach
  // settings.json.
  EXPECT_EQ(s.max_file_bytes, 67'108'864u);
  ASSERT_TRUE(s.agency && s.device);
  EXPECT_EQ(s.agency->slug, "sonnenschein");
  EXPECT_EQ(s.device->name, "Empfang links");
  EXPECT_NE(settings_file().find("\"maxFileBytes\": 67108864"), std::string::npos);
  EXPECT_TRUE(core().online().load());
  // Compares an optional with a time; an empty optional equals no time, so this also shows that a
  // value was set.
  EXPECT_EQ(*last_status_.lock(), net.fx.clock.now());

  // No report had been sent yet: this round sent one, compact and sorted,
  // and remembered when.
  const auto reports = net.portal.requests_to("POST", kDiagnosticsPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  // nlohmann::json sorts object keys, and dump() without an indent adds no spaces, so parsing and
  // dumping gives back the same text only if the body was already in that form.
  EXPECT_EQ(nlohmann::json::parse(reports[0].body).dump(), reports[0].body);
  EXPECT_EQ(nlohmann::json::parse(reports[0].body)["platform"], "linux");
  EXPECT_EQ(settings().last_diagnostics_at, "2026-01-01T00:00:00Z");

  // A day later less a second, the next round sends no report.
  net.fx.clock.advance(86'399s);
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  EXPECT_EQ(net.portal.requests_to("POST", kDiagnosticsPath).size(), 1u);
  // 86'399 s + 1 s = 86'400 s since the last report: at exactly one day it is due, not only after
  // it.
  net.fx.clock.advance(1s);
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  EXPECT_EQ(net.portal.requests_to("POST", kDiagnosticsPath).size(), 2u);
  EXPECT_EQ(settings().last_diagnostics_at, "2026-01-02T00:00:00Z");
}

TEST_F(HeartbeatPortal, ASwitchOfAutomaticImportSendsAReportBesideTheRound) {
  // The daily report went out a moment ago, so the round itself sends none.
  core().store().lock()->settings.last_diagnostics_at = "2026-01-01T00:00:00Z";
  net.portal.set_status_answer({{"autoImport", false}});

  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  EXPECT_FALSE(settings().auto_import);
  // The report goes on a task of its own; wait for it (bounded: only a lost
  // task waits this long).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop measures real time, as the fake clock moves only when a test advances it.
  while (net.portal.requests_to("POST", kDiagnosticsPath).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const auto reports = net.portal.requests_to("POST", kDiagnosticsPath);
  ASSERT_EQ(reports.size(), 1u);
  // Automatic import is off: the report lists no folders.
  EXPECT_EQ(nlohmann::json::parse(reports[0].body)["watchedFolders"], nlohmann::json::array());

  // The same answer again switches nothing and sends nothing more.
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  // Comes before the count, as a report goes out on a task of its own and a wrongly started one
  // might otherwise post after the check.
  core().tasks().shutdown();
  EXPECT_EQ(net.portal.requests_to("POST", kDiagnosticsPath).size(), 1u);
}

TEST_F(HeartbeatPortal, RejectedTokenResetsToSetup) {
  // Replaces the token on the core's side only; the portal still expects the one it issued and
  // rejects this one.
  set_device_token(core(), "abgelaufen");
  LogCapture log;

  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Stop);
  EXPECT_TRUE(logged(log, LogLevel::Warn, log_target::kCore, "token rejected by the server, back to setup"));
  EXPECT_FALSE(is_paired(core()));
  EXPECT_FALSE(settings().agency);

  // Unpaired now: the next round asks nothing.
  net.portal.clear_requests();
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Stop);
  EXPECT_TRUE(net.portal.requests().empty());
}

TEST_F(HeartbeatPortal, FailuresThatMayPassLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    dev::Override answer;
  };
  // The last case carries a readable autoImport of false beside limits that are null. The check on
  // auto_import in the loop shows that such an answer is dropped whole and not applied in part.
  const Case cases[] = {
      {"503", dev::Override{.status = 503, .body = R"({"error":"Wartung"})"}},
      {"500 without a body", dev::Override{.status = 500, .body = ""}},
      {"404", dev::Override{.status = 404, .body = "<html></html>", .content_type = "text/html"}},
      {"unreadable 200", dev::Override{.status = 200, .body = R"({"limits":null,"autoImport":false})"}},
  };
  for (const auto& c : cases) {
    net.portal.set_override("GET", kStatusPath, c.answer);
    const Settings before = settings();
    EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Failed) << c.name;
    // An error status is still an answer from the portal, so the core stays online; compare the
    // test with a stopped portal, where it goes offline.
    EXPECT_TRUE(core().online().load()) << c.name;
    EXPECT_FALSE(last_status_.lock()->has_value()) << c.name;
    EXPECT_EQ(settings().auto_import, before.auto_import) << c.name;
    EXPECT_TRUE(is_paired(core())) << c.name;
  }
  EXPECT_TRUE(net.portal.requests_to("POST", kDiagnosticsPath).empty());
}

TEST_F(HeartbeatPortal, BlockedAgencyIsLoggedAndCountsAsOnline) {
  net.portal.set_override("GET", kStatusPath,
                          dev::Override{.status = 403, .body = R"({"error":"Zugang gesperrt: Rechnung offen."})"});
  set_online(core(), false);
  LogCapture log;
  // A 403 ends in Done, unlike the 503, 500 and 404 above, which end in Failed.
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  EXPECT_TRUE(logged(log, LogLevel::Warn, log_target::kHeartbeat, "status: Zugang gesperrt: Rechnung offen."));
  EXPECT_TRUE(core().online().load());
  EXPECT_TRUE(is_paired(core()));
}

TEST_F(HeartbeatPortal, UnreachablePortalGoesOfflineAndWakesTheLoopOnce) {
  net.portal.stop();
  // Drops what the pairing in SetUp may have recorded, so the counts below belong to this test's
  // rounds.
  net.fx.events.clear();
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Failed);
  EXPECT_FALSE(core().online().load());
  EXPECT_EQ(net.fx.events.count("wake_heartbeat"), 1u);

  // Offline already: a second failure wakes nothing.
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Failed);
  EXPECT_EQ(net.fx.events.count("wake_heartbeat"), 1u);
}

TEST_F(HeartbeatPortal, FailedReportIsLoggedAndTriedAgainNextRound) {
  // Two days before the fake clock's start, so a report is due in the first round.
  core().store().lock()->settings.last_diagnostics_at = "2025-12-30T00:00:00Z";
  net.portal.set_override("POST", kDiagnosticsPath, dev::Override{.status = 500, .body = "{}"});
  LogCapture log;

  // The round is Done although its report failed: the status request alone decides the outcome.
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  EXPECT_TRUE(
      logged(log, LogLevel::Info, log_target::kDiagnostics,
             "diagnostics not sent: " + kHost + " ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal."));
  // The old time is kept on failure. That is what makes the next round try again, with the clock
  // not moved at all.
  EXPECT_EQ(settings().last_diagnostics_at, "2025-12-30T00:00:00Z");

  net.portal.clear_overrides();
  EXPECT_EQ(heartbeat_once(core(), last_status_), HeartbeatOutcome::Done);
  // Two requests in all: the one answered with 500 and the one that got through.
  EXPECT_EQ(net.portal.requests_to("POST", kDiagnosticsPath).size(), 2u);
  EXPECT_EQ(settings().last_diagnostics_at, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tessaro

#endif  // TESSARO_HAVE_DEV_PORTAL
