// The upload worker against the dev portal on 127.0.0.1: the real multipart
// upload through the portal client, the worker driven pass by pass on the
// core's fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/lists.hpp"
#include "pipeline/upload/queue.hpp"
#include "portal/api.hpp"
#include "portal/documents.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/portal_fixture.hpp"
// Set only when the dev portal's header is found. Without it the rest of the file is left out, so
// the build still works and simply has no upload tests.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both to filter the recorded requests and to place the 503 override, so it has to equal the
// path the client posts to.
const std::string kDocumentsPath = "/api/tessaro/v1/documents";
const std::string kHost = build::PORTAL_HOST;
// The second line holds bytes above 0x7F and the text an umlaut, so the byte-for-byte comparison
// of the body would notice any re-encoding.
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\nReisebestätigung Auftrag 48213\n%%EOF\n";

// A core paired with the dev portal, with one document in its outbox.
class QueuePortal : public ::testing::Test {
 protected:
  // Pairing comes first because an upload needs the token it yields. If the assertion fails, gtest
  // skips the test body.
  void SetUp() override {
    ASSERT_TRUE(net.pair());

    item_.id = "5d0c2b9e-4a57-4a8e-9a53-2f1e0c7b6a11";
    // 6 + 58 characters give the 64 hex digits of a SHA-256. The value is made up, not computed
    // from kPdf.
    item_.sha256 = "c0ffee" + std::string(58, 'a');
    item_.file_name = "Reisebestätigung Müller.pdf";
    item_.origin = "downloads";
    item_.detected_at = "2026-01-01T00:00:00Z";
    // The outbox copy is named after the hash, while file_name keeps the document's own name for
    // the upload.
    item_.file = item_.sha256 + ".pdf";
    item_.folder = "/home/empfang/Downloads";
    item_.file_time = 1'767'225'000'000;
    item_.window_auftrag = "48213";
    (void)net.fx.sandbox.file("outbox/" + item_.file, kPdf);
    {
      // The lock lasts until the closing brace, so it is released before record_activity below is
      // handed the same store.
      auto store = core().store().lock();
      store->queue.push_back(item_);
      save_queue(*store);
    }
    // Gives the item its activity entry. The tests read that entry back after a pass, and after a
    // successful upload it is still the only one.
    record_activity(core().store(), core().shell(), queued_activity(item_));
  }

  Core& core() { return net.core(); }
  // Returns a copy. The lock ends with the statement, so a test can look at the result while later
  // passes change the store.
  Store store() { return *core().store().lock(); }
  // Zero comes back after an attempt, whatever its outcome; a duration is the time left until the
  // item is due; nullopt means the queue is empty. state_ carries over from one pass to the next.
  UploadWait pass() { return upload_pass(core(), state_, options_); }
  // The record is cumulative: the counts in a test rise from 1 to 2 to 3, they do not restart with
  // each pass.
  std::vector<dev::RecordedRequest> uploads() const { return net.portal.requests_to("POST", kDocumentsPath); }

  test::PortalCore net;
  QueueItem item_;
  UploadWorkerOptions options_;
  UploadWorkerState state_;
};

TEST_F(QueuePortal, TheDocumentArrivesWithItsFields) {
  EXPECT_EQ(pass(), Millis::zero());

  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  const dev::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer " + net.portal.issued_token());
  EXPECT_EQ(r.header("X-Tessaro-Version"), "1.1.7");
  const std::string content_type = r.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind with position 0 can match only at the start, which makes this a prefix test. It must
  // hold before substr cuts the prefix off.
  ASSERT_EQ(content_type.rfind(prefix, 0), 0u) << content_type;
  const std::string boundary = content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 67u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

  // Byte for byte the body of these values, the order number included.
  DocumentUpload expected{
      .path = {},
      .sha256 = item_.sha256,
      .file_name = item_.file_name,
      .source = "downloads",
      .detected_at = "2026-01-01T00:00:00Z",
      .window_auftrag = "48213",
      .booking = std::nullopt,
  };
  // The boundary is taken from the request itself, because two bodies with different boundaries
  // could never be equal. The path stays empty since the contents are passed in separately.
  EXPECT_EQ(r.body, document_upload_body(expected, kPdf, boundary));

  // The portal made a trip of it, and the office sees it.
  ASSERT_EQ(net.portal.trips().size(), 1u);
  const Store s = store();
  EXPECT_TRUE(s.queue.empty());
  EXPECT_FALSE(fs::exists(net.fx.sandbox.path() / "outbox" / item_.file));
  EXPECT_EQ(s.settings.stats.sent, 1u);
  EXPECT_EQ(s.settings.folder_stats.at("/home/empfang/Downloads").sent, 1u);
  ASSERT_EQ(s.activity.size(), 1u);
  const ActivityItem& entry = s.activity.front();
  EXPECT_EQ(entry.id, item_.id);
  EXPECT_EQ(entry.status, ActivityStatus::Created);
  // Both optionals are dereferenced below, so the test has to stop here if either is missing.
  ASSERT_TRUE(entry.trip && entry.trip->access_code);
  EXPECT_EQ(entry.trip->id, net.portal.trips()[0]["id"].get<std::string>());
  ASSERT_EQ(net.fx.shell.notifications().size(), 1u);
  EXPECT_NE(net.fx.shell.notifications()[0].body.find("Reisecode " + *entry.trip->access_code), std::string::npos);
  EXPECT_EQ(core().new_trips().lock()->size(), 1u);

  // Nothing left to send.
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(uploads().size(), 1u);
}

// The wait doubles from 15 s after the first failure to 30 s after the second. Passes in between
// send nothing and only report what is left of it.
TEST_F(QueuePortal, WhileThePortalIsDownTheItemWaitsItsTurn) {
  net.portal.set_override("POST", kDocumentsPath, dev::Override{.status = 503, .body = ""});
  const std::string unreachable = kHost + " ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal.";

  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(store().queue.at(0).attempts, 1u);
  EXPECT_EQ(store().activity.front().message, unreachable);
  EXPECT_EQ(pass(), UploadWait(15s));
  net.fx.clock.advance(14s);
  EXPECT_EQ(pass(), UploadWait(1s));
  EXPECT_EQ(uploads().size(), 1u);

  net.fx.clock.advance(1s);
  // 14 s + 1 s reach exactly the 15 s, and an item whose wait has just run out counts as due.
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(store().queue.at(0).attempts, 2u);
  EXPECT_EQ(pass(), UploadWait(30s));
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_TRUE(fs::exists(net.fx.sandbox.path() / "outbox" / item_.file));

  // Back again: the next attempt, when due, arrives.
  net.portal.clear_overrides();
  net.fx.clock.advance(30s);
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_TRUE(store().queue.empty());
  EXPECT_EQ(store().activity.front().status, ActivityStatus::Created);
  // Three uploads reached the portal, but the two answered with 503 made no trip.
  EXPECT_EQ(net.portal.trips().size(), 1u);
  EXPECT_TRUE(core().online().load());
}

TEST_F(QueuePortal, ARejectedTokenResetsToSetup) {
  // Replaces the token from pairing with one the portal did not issue, while the document is still
  // queued.
  set_device_token(core(), "abgelaufen");

  // The reset happens inside this pass: queue, activity, agency and the outbox file are gone when
  // it returns.
  EXPECT_EQ(pass(), Millis::zero());

  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer abgelaufen");
  EXPECT_FALSE(is_paired(core()));
  const Store s = store();
  EXPECT_TRUE(s.queue.empty());
  EXPECT_TRUE(s.activity.empty());
  EXPECT_FALSE(s.settings.agency);
  EXPECT_FALSE(fs::exists(net.fx.sandbox.path() / "outbox" / item_.file));
  EXPECT_TRUE(net.portal.trips().empty());
  EXPECT_EQ(pass(), std::nullopt);
}

}  // namespace
}  // namespace tessaro

#endif  // TESSARO_HAVE_DEV_PORTAL
