// The transfer of a trip put together by hand against the dev portal on
// 127.0.0.1: the real portal client, the portal keeping the uploads with the
// open transfer and filing them into one trip when it is closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/launch_args.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "pipeline/trip/trip.hpp"
#include "pipeline/trip/trip_transfer.hpp"
#include "portal/api.hpp"
#include "portal/bookings.hpp"
#include "runtime/sha256.hpp"
#include "runtime/uuid.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/portal_fixture.hpp"
// Without the dev portal header everything below is left out and the file adds no tests.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace tessaro {
namespace {

using ::testing::IsEmpty;
using State = BookingFileState;

const std::string kApi(dev::kApiPrefix);
const std::string kOpenPath = kApi + "/bookings";
const std::string kDocumentsPath = kApi + "/documents";

std::string close_path(const std::string& id) { return kApi + "/bookings/" + id + "/close"; }
// Discarding sends a DELETE to this same path; closing appends "/close" to it.
std::string transfer_path(const std::string& id) { return kApi + "/bookings/" + id; }

// The content of a multipart part with this name, or "<none>".
std::string form_part(const std::string& body, const std::string& name) {
  // The blank line has to follow the name directly, so a part that carries further parameters or
  // headers, such as a file name, is not matched.
  const std::string head = "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  const auto at = body.find(head);
  if (at == std::string::npos) return "<none>";
  const auto start = at + head.size();
  // Reads up to the next line break, so it suits one-line values: a part "source" followed by
  // "manual\r\n" gives "manual". With no line break after it, the rest of the body is returned.
  return body.substr(start, body.find("\r\n", start) - start);
}

// A core paired with the dev portal (the portal issued the token it holds),
// with the trip loaded and the three documents of one order ready to go.
class BookingTransferPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.pair());
    load_booking(core());
    // Starts from the real portal calls; a test that needs a fault wraps a single one of them.
    requests = portal_booking_requests();
  }

  Core& core() { return net.core(); }

  // Puts a file into the trip as if its check had passed, without running the intake. The name is
  // part of the content, so each document of an order gets its own hash and its own stored copy.
  void add_ready(const std::string& name) {
    const std::string bytes = "%PDF-1.7\n% " + name + "\n";
    BookingFile f;
    f.id = new_uuid_v4();
    f.file_name = name;
    f.state = State::Ready;
    f.sha256 = sha256_hex(bytes);
    f.source = "/home/anna/Downloads/" + name;
    // The copy is stored before the file joins the trip, because the transfer reads this copy;
    // nothing is created at the `source` path.
    ASSERT_TRUE(write_booking_copy(core().data_dir(), *f.sha256, bytes).ok());
    lock_booking(core())->files.push_back(f);
  }

  // The order matters: the tests compare uploads and states by position, invoice first, then
  // voucher, then flight ticket.
  void add_order() {
    add_ready("Rechnung 4711234.pdf");
    add_ready("Voucher 4711234.pdf");
    add_ready("Flugticket 4711234.pdf");
  }

  // booking_confirm, with the transfer task run here to its end.
  void confirm_and_transfer() {
    std::vector<std::function<void()>> started;
    // The starter only keeps the task and reports it as started. This shows the state between
    // confirming and sending, where `sending` is already true but no request has gone out.
    const Result<BookingView> view = confirm_booking(core(), requests, [&](std::function<void()> task) {
      started.push_back(std::move(task));
      return true;
    });
    ASSERT_TRUE(view.ok()) << view.error().sentence;
    ASSERT_TRUE(view->sending);
    ASSERT_EQ(started.size(), 1u);
    // Runs on the test's own thread, so the transfer is over when the helper returns and nothing
    // has to be waited for.
    started.front()();
  }

  Result<BookingView> discard() {
    // The task runs right inside the starter, so a DELETE has been answered by the time the view
    // comes back.
    return booking_discard(core(), requests, [](std::function<void()> task) {
      task();
      return true;
    });
  }

  Booking trip() { return *lock_booking(core()); }

  std::vector<State> states() {
    std::vector<State> out;
    // The loop binds to a member of the temporary copy, which keeps that copy alive until the loop
    // ends.
    for (const auto& f : trip().files) out.push_back(f.state);
    return out;
  }

  std::size_t count(const std::string& method, const std::string& path) const {
    return net.portal.requests_to(method, path).size();
  }

  test::PortalCore net;
  BookingRequests requests;
};

TEST_F(BookingTransferPortal, ThreeFilesBecomeOneTrip) {
  add_order();
  // Drops events from the setup, so the new-trip event counted at the end comes from this
  // transfer.
  net.fx.shell.clear_events();

  confirm_and_transfer();

  const auto opened = net.portal.requests_to("POST", kOpenPath);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].body, R"({"files":3})");
  const auto uploads = net.portal.requests_to("POST", kDocumentsPath);
  ASSERT_EQ(uploads.size(), 3u);
  // The id is read from the first upload because the trip itself forgets it once the transfer
  // succeeds.
  const std::string booking_id = form_part(uploads[0].body, "booking");
  ASSERT_TRUE(is_valid_id(booking_id)) << booking_id;
  const char* names[] = {"Rechnung 4711234.pdf", "Voucher 4711234.pdf", "Flugticket 4711234.pdf"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(form_part(uploads[i].body, "fileName"), names[i]);
    EXPECT_EQ(form_part(uploads[i].body, "source"), "manual");
    EXPECT_EQ(form_part(uploads[i].body, "booking"), booking_id);
    // A trip put together by hand has no order window behind it, so the field is left out and not
    // sent empty.
    EXPECT_EQ(form_part(uploads[i].body, "windowAuftrag"), "<none>");
  }
  EXPECT_EQ(count("POST", close_path(booking_id)), 1u);

  // The portal filed all three into one new trip.
  ASSERT_EQ(net.portal.trips().size(), 1u);
  const std::string trip_id = net.portal.trips()[0]["id"].get<std::string>();

  const Booking after = trip();
  EXPECT_THAT(after.files, IsEmpty());
  EXPECT_EQ(after.server_id, std::nullopt);
  EXPECT_FALSE(after.sending);
  ASSERT_TRUE(after.last_result.has_value());
  // "Created" belongs to the closing of the whole trip; the single files are listed as attached to
  // it below.
  EXPECT_EQ(after.last_result->status, ActivityStatus::Created);
  ASSERT_TRUE(after.last_result->trip.has_value());
  EXPECT_EQ(after.last_result->trip->id, trip_id);

  {
    auto store = core().store().lock();
    ASSERT_EQ(store->activity.size(), 3u);
    EXPECT_EQ(store->activity[0].file_name, names[0]);  // the first file result on top
    for (const auto& item : store->activity) {
      EXPECT_EQ(item.status, ActivityStatus::Attached);
      ASSERT_TRUE(item.trip.has_value());
      EXPECT_EQ(item.trip->id, trip_id);
    }
    // The statistic counts documents, not trips: three files add 3.
    EXPECT_EQ(store->settings.stats.sent, 3u);
  }

  // The created trip joins the new-trip list, the top item made "created".
  const NewTrips new_trips = *core().new_trips().lock();
  ASSERT_EQ(new_trips.size(), 1u);
  EXPECT_EQ(new_trips[0].status, ActivityStatus::Created);
  EXPECT_EQ(new_trips[0].file_name, names[0]);
  ASSERT_TRUE(new_trips[0].trip.has_value());
  EXPECT_EQ(new_trips[0].trip->id, trip_id);
  // One event for the trip, not one for each of its three files.
  EXPECT_EQ(net.fx.shell.events_named(kNewTripEvent).size(), 1u);
}

TEST_F(BookingTransferPortal, AFailedSecondUploadIsResumedWithoutANewOpening) {
  add_order();
  // The second upload loses its answer on the way.
  int uploads_made = 0;
  const auto upload = requests.upload;
  // The real call is captured by value. Going through `requests.upload` instead would call this
  // wrapper again without end.
  requests.upload = [&, upload](Core& c, const std::string& token, const DocumentUpload& u) {
    // The counter runs over both confirmations: call 2 is the voucher in the first run, while
    // calls 3 and 4 belong to the second run and pass untouched.
    if (++uploads_made == 2) {
      dev::Override lost;
      lost.cut_body = true;
      // Limited to a single answer, so the retry of the same upload gets through.
      lost.times = 1;
      net.portal.set_override("POST", kDocumentsPath, lost);
    }
    return upload(c, token, u);
  };

  confirm_and_transfer();

  const Booking stopped = trip();
  ASSERT_TRUE(stopped.server_id.has_value());
  // The voucher did reach the portal, but without a readable answer it does not count as sent and
  // stays ready for another try.
  EXPECT_EQ(states(), (std::vector<State>{State::Sent, State::Ready, State::Ready}));
  EXPECT_FALSE(stopped.sending);
  EXPECT_EQ(stopped.error, api_error_message(ApiError::offline()));
  EXPECT_FALSE(core().online().load());

  confirm_and_transfer();

  // The kept server id lets the second confirmation go on with the open transfer instead of
  // opening another.
  EXPECT_EQ(count("POST", kOpenPath), 1u);
  const auto uploads = net.portal.requests_to("POST", kDocumentsPath);
  // Two uploads in each run: invoice and voucher, then voucher again and flight ticket. The
  // invoice, already sent, is not repeated.
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(form_part(uploads[2].body, "fileName"), "Voucher 4711234.pdf");
  EXPECT_EQ(form_part(uploads[3].body, "fileName"), "Flugticket 4711234.pdf");
  for (const auto& u : uploads) EXPECT_EQ(form_part(u.body, "booking"), *stopped.server_id);
  EXPECT_EQ(count("POST", close_path(*stopped.server_id)), 1u);
  EXPECT_THAT(trip().files, IsEmpty());
  EXPECT_TRUE(core().online().load());
  EXPECT_EQ(core().store().lock()->activity.size(), 3u) << "the portal filed the resumed upload with the rest";
}

TEST_F(BookingTransferPortal, AClose404DropsTheServerIdAndTheNextConfirmationStartsAgain) {
  add_order();
  // The portal forgot the transfer before it was closed.
  const auto close = requests.close;
  // Discards the transfer on the portal just before closing it, so the 404 is a real answer of the
  // portal and not a made-up one.
  requests.close = [&, close](Core& c, const std::string& token, const std::string& id) {
    EXPECT_TRUE(discard_booking(c.api(), token, id).ok());
    return close(c, token, id);
  };

  confirm_and_transfer();

  const Booking refused = trip();
  EXPECT_EQ(refused.server_id, std::nullopt);
  // Without the transfer the earlier uploads are lost too, so files already sent go back to ready
  // and are all uploaded again next time.
  EXPECT_EQ(states(), std::vector<State>(3, State::Ready));
  EXPECT_EQ(refused.error, "Diese Übertragung ist nicht mehr offen.");
  EXPECT_TRUE(net.portal.trips().empty());

  // Puts the plain calls back; with the wrapper still in place the next closing would fail the
  // same way.
  requests = portal_booking_requests();
  net.portal.clear_requests();
  confirm_and_transfer();

  const auto opened = net.portal.requests_to("POST", kOpenPath);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].body, R"({"files":3})");
  EXPECT_EQ(count("POST", kDocumentsPath), 3u);
  EXPECT_THAT(trip().files, IsEmpty());
  EXPECT_EQ(net.portal.trips().size(), 1u);
}

TEST_F(BookingTransferPortal, DiscardThrowsTheOpenTransferAwayOnce) {
  add_order();
  // Stops after the opening: the third copy cannot be read.
  std::filesystem::remove(booking_file_path(core().data_dir(), *trip().files[2].sha256));
  confirm_and_transfer();
  const std::optional<std::string> server_id = trip().server_id;
  ASSERT_TRUE(server_id.has_value());
  // Two files are already on the portal, so the id has to be kept: it is the only way to resume or
  // discard them.
  ASSERT_EQ(states(), (std::vector<State>{State::Sent, State::Sent, State::Ready}));

  const Result<BookingView> view = discard();

  ASSERT_TRUE(view.ok());
  EXPECT_THAT(view->files, IsEmpty());
  EXPECT_EQ(count("DELETE", transfer_path(*server_id)), 1u);
  // Gone on the portal too: closing it now is answered 404.
  EXPECT_FALSE(close_booking(core().api(), net.portal.issued_token(), *server_id).ok());
  EXPECT_EQ(trip().server_id, std::nullopt);
}

TEST_F(BookingTransferPortal, DiscardWithoutAServerIdSendsNothing) {
  add_order();
  const Result<BookingView> view = discard();
  ASSERT_TRUE(view.ok());
  EXPECT_THAT(view->files, IsEmpty());
  EXPECT_THAT(net.portal.requests(), IsEmpty());
}

TEST_F(BookingTransferPortal, AnOpeningAnswerWithoutAPortalIdentifierEndsTheTransfer) {
  // The id becomes part of later request paths: "../x" would turn the transfer path into
  // "/bookings/../x" under the prefix. The second one has only plain letters and is refused for
  // its length of 65.
  const std::string bad_ids[] = {"../x", std::string(65, 'a')};
  for (const std::string& id : bad_ids) {
    SCOPED_TRACE(id);
    *lock_booking(core()) = Booking{};
    add_order();
    // Each pass starts with an empty request list, so exactly one request can be expected below.
    net.portal.clear_requests();
    dev::Override answer;
    answer.body = nlohmann::json{{"id", id}}.dump();
    net.portal.set_override("POST", kOpenPath, answer);
    LogCapture log;

    confirm_and_transfer();

    const auto seen = net.portal.requests();
    ASSERT_EQ(seen.size(), 1u) << "no upload, close or delete after the opening";
    EXPECT_EQ(seen[0].path, kOpenPath);
    const Booking after = trip();
    EXPECT_EQ(after.server_id, std::nullopt);
    // No file was uploaded, so all three stay ready and the order can be confirmed again.
    EXPECT_EQ(states(), std::vector<State>(3, State::Ready));
    // The HTTP status was a success, yet the answer counts as unexpected because its content is
    // unusable.
    EXPECT_EQ(after.error, api_error_message(unexpected_answer_error(200)));
    EXPECT_FALSE(after.sending);
    EXPECT_TRUE(log.contains(LogLevel::Warn, "unexpected answer (200)"));
  }
}

}  // namespace
}  // namespace tessaro

#endif  // TESSARO_HAVE_DEV_PORTAL
