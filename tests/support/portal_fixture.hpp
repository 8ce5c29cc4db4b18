// Test aid, for tests that run the dev portal: the portal serving on
// 127.0.0.1 from construction, and a CoreFixture's core that talks to it,
// unpaired (`connect`) or paired the way the program pairs (`pair`). Header only, like the pairing it uses:
// the unit tests do not link the dev portal.
//
// Hold it as a member, after any member a callback of the core or the
// portal reaches, so that those outlive the core's tasks:
//
//   test::PortalCore net;
//   void SetUp() override { ASSERT_TRUE(net.pair()); }
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "core/core.hpp"
#include "dev-portal/dev_portal.hpp"
#include "platform/device_info.hpp"
#include "portal/api.hpp"
#include "support/core_fixture.hpp"
#include "support/dev_portal_pairing.hpp"
#include "support/device_fixture.hpp"

namespace tessaro::test {

class PortalCore {
 public:
  explicit PortalCore(dev::DevPortalOptions options = {}) : portal(std::move(options)) { portal.start("127.0.0.1"); }

  // Gives the core a client for the portal; nothing is paired.
  ::testing::AssertionResult connect(const DeviceInfo& device = test_device()) {
    auto client = ApiClient::create(portal.base_url(), device);
    if (!client.ok()) return ::testing::AssertionFailure() << "no client: " << client.error().detail;
    fx.core().set_api(client.value());
    return ::testing::AssertionSuccess();
  }

  // Pairs the core with the portal (the portal issued the token the core
  // holds). The pairing's requests are cleared, so a test sees only its own.
  ::testing::AssertionResult pair(const DeviceInfo& device = test_device()) {
    ::testing::AssertionResult paired = pair_with_dev_portal(fx, portal, device);
    if (paired) portal.clear_requests();
    return paired;
  }

  Core& core() { return fx.core(); }

  dev::DevPortal portal;  // declared first: outlives the core and its tasks
  CoreFixture fx;
};

}  // namespace tessaro::test
