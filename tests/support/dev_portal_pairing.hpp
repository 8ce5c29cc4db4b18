// Test aid, for tests that run the dev portal: a CoreFixture's core paired
// with it the way the program pairs, a client for the portal, the pairing
// request with the portal's code, and the token the portal issued held by
// the core. Header only, so the unit tests, which do not link the dev
// portal, never see it.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "dev-portal/dev_portal.hpp"
#include "platform/device_info.hpp"
#include "portal/api.hpp"
#include "portal/request_body.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"

namespace tessaro::test {

inline ::testing::AssertionResult pair_with_dev_portal(CoreFixture& fixture, dev::DevPortal& portal,
                                                       const DeviceInfo& device = test_device()) {
  auto client = ApiClient::create(portal.base_url(), device);
  if (!client.ok()) return ::testing::AssertionFailure() << "no client: " << client.error().detail;
  fixture.core().set_api(client.value());
  ApiRequest pair = api_request(fixture.core().api(), HttpMethod::Post, "/pair", std::nullopt);
  pair.set_json_body(RequestBody{{"code", portal.pairing_code()}});
  if (!send_and_read_value(pair).ok()) return ::testing::AssertionFailure() << "the portal did not pair";
  fixture.pair(portal.issued_token());
  return ::testing::AssertionSuccess();
}

}  // namespace tessaro::test
