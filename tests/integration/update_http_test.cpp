// The updater over real HTTP on loopback: the HTTP client's per-request
// limits, and a check, download and staging from the stand-in portal.
#include <gtest/gtest.h>

#include <string>

#include "portal/api.hpp"
#include "portal/http_client.hpp"
#include "shell/update/updater.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/update_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"

namespace tessaro {
namespace {

// Each case gets its own portal and client. The first two drive the client directly through get();
// the last one goes through an ApiClient and the updater instead.
class UpdateHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal.start("127.0.0.1");
    auto made = HttpClient::create(HttpClientOptions{"test"});
    ASSERT_TRUE(made.ok());
    http = std::move(made).value();
  }

  // The cap has no default, so each call states its limit or passes nullopt; without a timeout the
  // request carries none of its own.
  HttpOutcome get(const std::string& path, std::optional<std::size_t> cap, std::optional<Millis> timeout = {}) {
    HttpRequest request;
    request.url = portal.base_url() + path;
    request.max_body_bytes = cap;
    request.timeout = timeout;
    return http->perform(request);
  }

  dev::DevPortal portal;
  std::shared_ptr<HttpClient> http;
};

TEST_F(UpdateHttpTest, ABodyBeyondTheRequestsLimitFailsAndOneWithinArrivesWhole) {
  // The same 1000 bytes are fetched twice: a cap of 1000 still fits, so the limit is inclusive,
  // and 999 is one byte short. The second must yield an error, not a body cut to 999.
  portal.set_override("GET", "/tessaro/files/a", dev::Override{.body = std::string(1000, 'x')});
  const HttpOutcome within = get("/tessaro/files/a", 1000);
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(within));
  EXPECT_EQ(std::get<HttpAnswer>(within).body.size(), 1000u);
  const HttpOutcome beyond = get("/tessaro/files/a", 999);
  EXPECT_FALSE(std::holds_alternative<HttpAnswer>(beyond));
}

TEST_F(UpdateHttpTest, TheRequestsOwnTimeOutHolds) {
  // The answer is held back for 5 s while the request allows 300 ms, a gap wide enough that a slow
  // machine does not blur the result.
  portal.set_override("GET", "/tessaro/latest.json", dev::Override{.body = "{}", .delay_ms = 5'000});
  const HttpOutcome late = get("/tessaro/latest.json", std::nullopt, Millis(300));
  ASSERT_TRUE(std::holds_alternative<TransportError>(late));
  // The prefix tells a time-out from other transport errors, such as a refused connection, which
  // would satisfy the check above too.
  EXPECT_EQ(describe_transport_error(std::get<TransportError>(late)).rfind("timeout: ", 0), 0u);
}

TEST_F(UpdateHttpTest, AnUpdateIsFoundDownloadedAndStagedFromThePortal) {
  const test::MinisignKeys keys;
  test::CoreFixture fx;
  Core& core = fx.core();
  // Older than the 1.2.0 offered below, so the manifest counts as an update.
  core.set_version("1.1.7");
  // Has to be set before the configuration is built, which takes its permission for plain HTTP
  // from this loopback base.
  core.set_api(ApiClient::create(portal.base_url(), test::test_device()).value());
  UpdaterConfig config = built_in_updater_config(core);  // plain HTTP: a loopback base
  ASSERT_TRUE(config.allow_plain_http);
  // The archive is signed with the test's own key pair, so the built-in key must be replaced
  // before the configuration moves into the slot.
  config.public_key = keys.public_key();
  UpdaterSlot slot(std::move(config));

  // These same bytes are signed, served and finally compared with the staged file; a difference
  // anywhere would break the signature or the comparison.
  const std::string archive = test::make_archive(test::program_entries("1.2.0"));
  const std::string url = portal.base_url() + "/tessaro/files/pelora-tessaro-1.2.0-linux-x86_64.tar.gz";
  // The manifest's url must lead to the path overridden below, or the download would not find the
  // archive.
  portal.set_update_manifest(R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" +
                             keys.sign(archive) + R"("}}})");
  portal.set_override("GET", "/tessaro/files/pelora-tessaro-1.2.0-linux-x86_64.tar.gz",
                      dev::Override{.body = archive, .content_type = "application/octet-stream"});

  auto done = download_and_stage_update(core, slot, false);
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_EQ(core.update_status().lock()->version, "1.2.0");
  EXPECT_EQ(test::read_file(fx.sandbox.path() / "update.bin"), archive);
  const auto downloads = portal.requests_to("GET", "/tessaro/files/pelora-tessaro-1.2.0-linux-x86_64.tar.gz");
  // One request shows that the archive was fetched once and not again for staging.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
}

}  // namespace
}  // namespace tessaro

#endif
