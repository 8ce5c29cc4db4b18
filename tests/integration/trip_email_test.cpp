// set_trip_email and send_test_booking through the dispatcher against the
// dev portal on 127.0.0.1: the request bodies as sent, and where the
// portal's answers end up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/lists.hpp"
#include "portal/api_error.hpp"
#include "shell/commands/activity_commands.hpp"
#include "shell/commands/commands.hpp"
#include "shell/commands/trip_email.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/portal_fixture.hpp"
// Without the dev portal's header this macro stays undefined and the rest of the file compiles to
// nothing, so the build still works but these cases do not exist.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace tessaro {
namespace {

using Json = nlohmann::json;

// Must stay above kTestBookingPath, which reads it: globals of one translation unit are
// initialised in the order of their definition.
const std::string kApi(dev::kApiPrefix);
const std::string kTestBookingPath = kApi + "/test-booking";

// The records differ in id and trip alone, so a later comparison shows whether a command touched
// anything but the trip.
ActivityItem item(std::string id, std::optional<Trip> trip) {
  ActivityItem a;
  a.id = std::move(id);
  a.at = "2026-03-01T09:15:00Z";
  a.file_name = "Rechnung.pdf";
  a.status = ActivityStatus::Attached;
  a.message = "Zur Reise hinzugefügt.";
  a.trip = std::move(trip);
  return a;
}

// Runs the two commands through a table of their own against a core paired with the dev portal.
// Replies, portal requests, shell events and store contents can then be compared for one and the
// same call.
class TripEmailPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no case starts with an
    // unpaired core.
    ASSERT_TRUE(net.pair());
    TripEmailOptions options;
    // Stands in for the dock: each trip handed over is kept in dock_trips, where a test can count
    // and compare it.
    options.replace_dock_trip = [this](Core&, const Trip& trip) { dock_trips.push_back(trip); };
    register_trip_email_commands(table, options);
  }

  Core& core() { return net.core(); }
  CommandOutcome call(std::string_view name, const Json& args) {
    return test::CommandCaller(core(), table).call(name, args.dump());
  }
  // A test booking made on the portal, recorded here; its trip.
  Trip booked_trip() {
    // ASSERT_* needs a function returning void, so a refusal is only recorded here and the parsing
    // below still runs on its text.
    const CommandOutcome outcome = call("send_test_booking", Json::object());
    EXPECT_FALSE(outcome.refused()) << outcome.text();
    return read_json<Trip>(Json::parse(outcome.text()).at("trip").dump()).value();
  }

  test::PortalCore net;
  CommandTable table;
  std::vector<Trip> dock_trips;
};

TEST_F(TripEmailPortal, ThePortalsTripReplacesEveryCopyOfIt) {
  const Trip trip = booked_trip();
  // Equal to the booked trip in all but the id, so replacing it by mistake would show that trips
  // are matched by something other than the id.
  Trip other = trip;
  other.id = "trip-anders";
  {
    // The block releases the store before the command runs, since the command has to change the
    // same records.
    auto store = core().store().lock();
    store->activity = {item("a-1", trip), item("a-2", other), item("a-3", trip), item("a-4", std::nullopt)};
  }
  *core().new_trips().lock() = {item("n-1", other), item("n-2", trip)};
  // Booking the trip already caused events and a request; the counts below must cover
  // set_trip_email alone.
  net.fx.shell.clear_events();
  net.portal.clear_requests();

  // The address is wrapped in a space, a line break and U+3000, an ideographic space of three
  // UTF-8 bytes. Trimming ASCII blanks alone would leave the last one in the body checked below.
  const CommandOutcome outcome =
      call("set_trip_email", {{"tripId", trip.id}, {"email", " \n kunde@example.org\u3000"}});
  ASSERT_FALSE(outcome.refused()) << outcome.text();

  const auto sent = net.portal.requests_to("POST", kApi + "/trips/" + trip.id + "/email");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"kunde@example.org"})");
  // The expected trip is the booked one with just the two email fields changed. The reply must
  // equal its serialised form byte for byte.
  Trip expected = trip;
  expected.has_email = true;
  expected.email = "kunde@example.org";
  std::string written;
  write_trip(expected, written);
  EXPECT_EQ(outcome.text(), written);

  {
    auto store = core().store().lock();
    // a-1 and a-3 held the trip and get the new one; a-2 keeps the other trip and a-4 stays
    // without any.
    const std::vector<std::optional<Trip>> trips = {expected, other, expected, std::nullopt};
    ASSERT_EQ(store->activity.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(store->activity[i].id, "a-" + std::to_string(i + 1)) << "each record keeps its place";
      EXPECT_EQ(store->activity[i].at, "2026-03-01T09:15:00Z");
      EXPECT_EQ(store->activity[i].trip, trips[i]) << i;
    }
  }
  // Two of the four records hold the trip, hence two events rather than four or one for the whole
  // list.
  EXPECT_EQ(net.fx.shell.events_named("activity").size(), 2u);
  const NewTrips new_trips = *core().new_trips().lock();
  EXPECT_EQ(new_trips[0].trip, other);
  EXPECT_EQ(new_trips[1].trip, expected);
  // The dock is told once, however many records hold the trip.
  ASSERT_EQ(dock_trips.size(), 1u);
  EXPECT_EQ(dock_trips[0], expected);
}

TEST_F(TripEmailPortal, AnAddressOf200BytesIsSentAndTheWordOfThePortalDecides) {
  const Trip trip = booked_trip();
  // 188 letters plus the 12 bytes of "@example.org" make exactly 200, a length that must still be
  // let through.
  const std::string at_200 = std::string(188, 'a') + "@example.org";
  CommandOutcome outcome = call("set_trip_email", {{"tripId", trip.id}, {"email", at_200}});
  EXPECT_FALSE(outcome.refused()) << outcome.text();

  // The portal's own refusal sentence, the online flag left alone.
  outcome = call("set_trip_email", {{"tripId", trip.id}, {"email", "kein-at-zeichen"}});
  EXPECT_TRUE(outcome.refused());
  EXPECT_FALSE(outcome.text().empty());
  // A refusal is still an answer from the portal, so it must not count as being offline.
  EXPECT_TRUE(core().online().load());
  outcome = call("set_trip_email", {{"tripId", "trip-999"}, {"email", "kunde@example.org"}});
  EXPECT_TRUE(outcome.refused());

  // A trip that no record holds still gets its answer; nothing else changes.
  net.fx.shell.clear_events();
  // Removes the record that booked_trip() left behind. The lock is a temporary and ends with this
  // statement, before the next command.
  core().store().lock()->activity.clear();
  outcome = call("set_trip_email", {{"tripId", trip.id}, {"email", "neu@example.org"}});
  EXPECT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_TRUE(net.fx.shell.events_named("activity").empty());
}

TEST_F(TripEmailPortal, ATestBookingIsRecordedLikeAnUpload) {
  // A missing, null or blank address must all leave the field out of the body instead of sending
  // it empty; a real one is sent trimmed.
  const struct {
    std::string name;
    Json args;
    std::string body;
  } cases[] = {
      {"no arguments", Json::object(), "{}"},
      {"null", {{"email", nullptr}}, "{}"},
      {"blanks", {{"email", "  \t"}}, "{}"},
      {"an address", {{"email", " kunde@example.org "}}, R"({"email":"kunde@example.org"})"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, so the counts of one below belong to the current case.
    net.portal.clear_requests();
    net.fx.shell.clear_events();
    const CommandOutcome outcome = call("send_test_booking", c.args);
    ASSERT_FALSE(outcome.refused()) << outcome.text();
    const auto sent = net.portal.requests_to("POST", kTestBookingPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);

    const Json reply = Json::parse(outcome.text());
    EXPECT_EQ(reply.at("fileName"), "Testbuchung");
    EXPECT_EQ(reply.at("status"), "created");
    EXPECT_EQ(reply.at("message"), "Die Testbuchung wurde angelegt.");
    EXPECT_EQ(reply.at("at"), "2026-01-01T00:00:00Z");
    EXPECT_TRUE(reply.at("draftId").is_null());
    ids.push_back(reply.at("id").get<std::string>());
    {
      auto store = core().store().lock();
      // The new record is at the front of the list. Serialised as a list of one, it must be the
      // command's reply in brackets, so both come out in the same form.
      EXPECT_EQ(activity_list_json(std::vector<ActivityItem>{store->activity.front()}), "[" + outcome.text() + "]");
      EXPECT_EQ(store->settings.last_transfer_at, "2026-01-01T00:00:00Z");
    }
    EXPECT_EQ(net.fx.shell.events_named("activity").size(), 1u);
    EXPECT_EQ(net.fx.shell.events_named("state-changed").size(), 1u);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(core().new_trips().lock()->empty()) << "a test booking is no new trip";
  EXPECT_TRUE(net.fx.events.count("show_main_window") == 0);

  const auto notes = net.fx.shell.notifications();
  // One notification per case. clear_events() leaves notifications alone, so they add up over the
  // four rounds.
  ASSERT_EQ(notes.size(), 4u);
  // A match at position 0 is a prefix test; the code that follows differs from booking to booking
  // and is left open.
  EXPECT_EQ(notes[0].body.rfind("Neue Reise übernommen: Mallorca · Reisecode ", 0), 0u) << notes[0].body;

  // With notifications switched off a fifth booking still succeeds, but the count stays at four.
  core().store().lock()->settings.notifications = false;
  ASSERT_FALSE(call("send_test_booking", Json::object()).refused());
  EXPECT_EQ(net.fx.shell.notifications().size(), 4u);
}

TEST_F(TripEmailPortal, AFailedRequestIsWordedAndActedOn) {
  const Trip trip = booked_trip();
  // Valid JSON that holds no trip: the request itself goes through and only reading the answer
  // fails.
  dev::Override unreadable;
  unreadable.body = "null";
  net.portal.set_override("POST", kApi + "/trips/" + trip.id + "/email", unreadable);
  CommandOutcome outcome = call("set_trip_email", {{"tripId", trip.id}, {"email", "kunde@example.org"}});
  EXPECT_TRUE(outcome.refused());
  EXPECT_NE(outcome.text().find("hat unerwartet geantwortet. Bitte versuchen Sie es später noch einmal."),
            std::string::npos)
      << outcome.text();

  // With nobody listening the request gets no answer at all, which, unlike a refusal, does clear
  // the online flag.
  net.portal.stop();
  outcome = call("send_test_booking", Json::object());
  EXPECT_TRUE(outcome.refused());
  EXPECT_EQ(outcome.text(), api_error_message(ApiError::offline()));
  EXPECT_FALSE(core().online().load());
  // The core still points at the old port, so the portal has to come back on the same one for the
  // next request to reach it.
  net.portal.start("127.0.0.1", net.portal.port());

  // Comes last because this answer unpairs the core, after which no further command could be tried
  // as a paired device.
  dev::Override gone;
  gone.status = 401;
  gone.body = R"({"error":"Dieses Gerät ist nicht mehr verbunden."})";
  net.portal.set_override("POST", kTestBookingPath, gone);
  outcome = call("send_test_booking", Json::object());
  EXPECT_TRUE(outcome.refused());
  EXPECT_EQ(outcome.text(), "Dieses Gerät ist nicht mehr verbunden.");
  EXPECT_FALSE(is_paired(core())) << "back to the guided setup";
  // booked_trip() had put a record into the list, so an empty list can only come from the reset.
  EXPECT_EQ(core().store().lock()->activity.size(), 0u) << "the reset emptied the list";
}

}  // namespace
}  // namespace tessaro

#endif
