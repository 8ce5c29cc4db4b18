// The container watch against the dev portal: the step function with a
// reader that reports rows, the real portal client and a real pairing.
#include "pipeline/booking_program/container_watch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"
#include "dev-portal/dev_portal.hpp"
#include "portal/api.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

using test::CoreFixture;

constexpr const char* kContainersPath = "/api/tessaro/v1/containers";

DeviceInfo test_device() {
  return DeviceInfo{.name = "Büro-PC",
                    .platform = "linux",
                    .arch = "x86_64",
                    .os_version = "Debian GNU/Linux 12 (bookworm)",
                    .app_version = "1.1.7"};
}

// The core is paired with a running dev portal, while the reader and the clock are under the
// test's control. A test moves the clock and calls step() itself, so no thread or real waiting is
// involved.
class ContainerWatchPortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The portal has to run before its address is asked for, since the client is created with it.
    portal.start();
    auto client = ApiClient::create(portal.base_url(), test_device());
    ASSERT_TRUE(client) << client.error().detail;
    api = client.value();

    // Pairing is the one request sent without a token; the code shown by the portal takes its
    // place.
    auto pairing = api_request(*api, HttpMethod::Post, "/pair", std::nullopt);
    pairing.set_json_body(RequestBody{{"code", portal.pairing_code()}});
    ASSERT_TRUE(send_and_read_value(pairing).ok());
    token = portal.issued_token();
    ASSERT_FALSE(token.empty());

    // The core gets the token the portal issued and the client that points to it; with either
    // missing, a report could not be accepted.
    f.pair(token);
    f.core().set_api(api);
  }

  // A reader that always shows `shown`.
  ContainerWatch watch_showing(const ContainerReport& shown) {
    // The reader holds its own copy of the report, so it stays valid after the argument is gone.
    // The watch starts at the current fake time, which is why the tests advance the clock by one
    // interval before stepping.
    return ContainerWatch(f.core(), f.clock.now(), [shown](Millis) { return std::optional<ContainerReport>(shown); });
  }

  dev::DevPortal portal;
  std::shared_ptr<ApiClient> api;
  std::string token;
  CoreFixture f;
};

TEST_F(ContainerWatchPortalTest, ReportReachesThePortalAndIsCounted) {
  LogCapture log;
  const ContainerReport shown{.shown_auftrag = "4711",
                              .rows = {{.auftrag = "4711", .start_date = "01.03.2026", .end_date = "15.03.2026"},
                                       {.auftrag = "4712", .start_date = std::nullopt, .end_date = std::nullopt}},
                              .same_customer = true};
  ContainerWatch watch = watch_showing(shown);
  // Removes the pairing request made in the setup.
  portal.clear_requests();
  f.clock.advance(kContainerWatchInterval);
  (void)watch.step(f.clock.now());

  const auto requests = portal.requests_to("POST", kContainersPath);
  ASSERT_EQ(requests.size(), 1u);
  // Compared as text, so the order of the keys counts, and a missing date has to be sent as null
  // instead of being left out.
  EXPECT_EQ(requests[0].body,
            R"({"shownAuftrag":"4711","rows":[{"auftrag":"4711","startDate":"01.03.2026","endDate":"15.03.2026"},)"
            R"({"auftrag":"4712","startDate":null,"endDate":null}],"sameCustomer":true})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(log.contains(LogLevel::Info, "container read, 2 rows, Auftrag 4711 gemerkt"));
  EXPECT_EQ(f.core().store().lock()->settings.stats.containers_sent, 1u);

  // Shown unchanged: the portal has it already.
  f.clock.advance(kContainerWatchInterval);
  (void)watch.step(f.clock.now());
  // The list was not cleared in between, so 1 is still the first report and the second step sent
  // nothing.
  EXPECT_EQ(portal.requests_to("POST", kContainersPath).size(), 1u);
}

TEST_F(ContainerWatchPortalTest, TokenThePortalNoLongerKnowsResetsToSetup) {
  // Unpairs on the portal only; the core still holds the token and learns of it from the refused
  // report.
  ASSERT_TRUE(send_and_read_value(api_request(*api, HttpMethod::Post, "/unpair", token)).ok());
  ContainerWatch watch = watch_showing({.shown_auftrag = "4711", .rows = {}, .same_customer = false});
  f.clock.advance(kContainerWatchInterval);
  (void)watch.step(f.clock.now());

  EXPECT_EQ(device_token(f.core()), std::nullopt);
  // A refused report is not counted as sent.
  EXPECT_EQ(f.core().store().lock()->settings.stats.containers_sent, 0u);
}

}  // namespace
}  // namespace tessaro
