/*
 * Calls the activity commands by name through a command table, as JSON text in and JSON text out,
 * against a core built by the fixture. Tests put entries straight into the store or the list of
 * new trips, then compare the reply with the exact text, so key order and nulls count. The JSON
 * writers are pinned down first on their own, and a later test uses them to build its expected
 * reply. Marking trips as seen changes shared state, which the tests read back from the core.
 */
#include "shell/commands/activity_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/launch_args.hpp"
#include "shell/commands/commands.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

// Everything but the id and the trip is constant, so the expected JSON can be written out
// literally. The draft id stays unset and is written as null.
ActivityItem item(std::string id, std::optional<Trip> trip = std::nullopt) {
  ActivityItem a;
  a.id = std::move(id);
  a.at = "2026-03-01T09:15:00Z";
  a.file_name = "Rechnung.pdf";
  a.status = ActivityStatus::Created;
  a.message = "Neue Reise angelegt.";
  a.trip = std::move(trip);
  return a;
}

// The optional members stay unset, so a trip made here shows null for them in JSON.
Trip trip(std::string id) {
  Trip t;
  t.id = std::move(id);
  t.title = "Mallorca";
  return t;
}

class ActivityCommands : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for every test, so the table starts empty and must be filled
  // here each time.
  void SetUp() override { register_activity_commands(table); }
  std::string reply(std::string_view name, std::string_view args = "{}") {
    const CommandOutcome outcome = test::CommandCaller(fx.core(), table).call(name, args);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a refusal the text is still returned and the caller's comparison goes
    // on.
    EXPECT_FALSE(outcome.refused()) << outcome.text();
    return outcome.text();
  }
  void add_new_trips(const std::vector<ActivityItem>& items) {
    // The lock is held until the function returns, so it is free again before a test calls a
    // command.
    auto list = fx.core().new_trips().lock();
    list->insert(list->end(), items.begin(), items.end());
  }

  test::CoreFixture fx;
  CommandTable table;
};

TEST(PageForm, WritesEveryKeyInOrderWithNullForWhatIsAbsent) {
  Trip full = trip("t-1");
  full.destination = "Palma";
  full.start_date = "2026-06-01";
  full.access_code = "K7PX3Q";
  // Set to false on purpose: a known "no" must be written as false and not be mixed up with the
  // null of an unset value.
  full.has_email = false;
  full.email = "kunde@example.org";
  ActivityItem with_trip = item("a-1", full);
  with_trip.draft_id = "d-1";
  with_trip.message = "„Café“ ü";
  const struct {
    ActivityItem item;
    std::string json;
  } cases[] = {
      {item("a-0"), R"({"id":"a-0","at":"2026-03-01T09:15:00Z","fileName":"Rechnung.pdf","status":"created",)"
                    R"("message":"Neue Reise angelegt.","trip":null,"draftId":null})"},
      {item("a-2", trip("t-2")),
       R"({"id":"a-2","at":"2026-03-01T09:15:00Z","fileName":"Rechnung.pdf","status":"created",)"
       R"("message":"Neue Reise angelegt.","trip":{"id":"t-2","title":"Mallorca","destination":null,)"
       R"("startDate":null,"accessCode":null,"hasEmail":null,"email":null},"draftId":null})"},
      {with_trip, R"({"id":"a-1","at":"2026-03-01T09:15:00Z","fileName":"Rechnung.pdf","status":"created",)"
                  R"("message":"„Café“ ü","trip":{"id":"t-1","title":"Mallorca","destination":"Palma",)"
                  R"("startDate":"2026-06-01","accessCode":"K7PX3Q","hasEmail":false,"email":"kunde@example.org"},)"
                  R"("draftId":"d-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.id);
    EXPECT_EQ(activity_list_json(std::vector<ActivityItem>{c.item}), "[" + c.json + "]");
  }
  EXPECT_EQ(activity_list_json(std::vector<ActivityItem>{}), "[]");

  std::string member;
  write_optional_trip(std::nullopt, member);
  write_activity_status(ActivityStatus::Duplicate, member);
  // The two members stand side by side without a comma: the writers append to the string and leave
  // separators to their caller.
  EXPECT_EQ(member, R"("trip":null"status":"duplicate")");
}

TEST_F(ActivityCommands, EmptyListsAnswerEmptyArrays) {
  EXPECT_EQ(reply("get_activity"), "[]");
  EXPECT_EQ(reply("get_skipped"), "[]");
  EXPECT_EQ(reply("pending_new_trips"), "[]");
  EXPECT_EQ(reply("trip_to_show"), "null");
}

TEST_F(ActivityCommands, ListsAreCopiedInTheirOwnOrder) {
  {
    // The block ends the lock before the commands below read the same store.
    auto store = fx.core().store().lock();
    store->activity = {item("neu"), item("alt")};
    SkippedItem s;
    s.id = "s-1";
    s.at = "2026-03-01T09:15:00Z";
    s.reason = SkippedReason::Paperwork;
    s.kind = DocumentKind::Payroll;
    store->skipped = {s};
  }
  // The expected text comes from the writer itself, whose format is checked above, so what counts
  // here is which items arrive and in what order.
  EXPECT_EQ(reply("get_activity"), activity_list_json(std::vector<ActivityItem>{item("neu"), item("alt")}));
  EXPECT_EQ(reply("get_skipped"),
            R"([{"id":"s-1","at":"2026-03-01T09:15:00Z","reason":"paperwork","kind":"payroll","place":null,)"
            R"("fileName":null}])");
}

TEST_F(ActivityCommands, NewTripsStayUntilSeenByTheirExactId) {
  add_new_trips({item("a", trip("t-1")), item("b"), item("c", trip("t-2")), item("d", trip("T-3"))});
  const std::string all = reply("pending_new_trips");
  EXPECT_EQ(reply("pending_new_trips"), all) << "asking twice answers the same";

  const struct {
    std::string trip_ids;
    std::vector<std::string> left;
  } steps[] = {
      {"[]", {"a", "b", "c", "d"}},
      {R"(["t-9","t-3"," t-1"])", {"a", "b", "c", "d"}},  // unknown, other case, a blank: nothing
      {R"(["t-2","t-1"])", {"b", "d"}},                   // an entry without a trip stays
  };
  // The steps share one list, so each starts from what the last one left. The third names t-2 and
  // t-1 and removes c and a; b has no trip to match, and d stays because its T-3 was not named.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.trip_ids);
    EXPECT_EQ(reply("new_trips_seen", R"({"tripIds":)" + s.trip_ids + "}"), "null");
    std::vector<std::string> left;
    for (const auto& a : *fx.core().new_trips().lock()) left.push_back(a.id);
    EXPECT_EQ(left, s.left);
  }
  EXPECT_TRUE(fx.shell.events().empty()) << "seeing sends nothing";
}

TEST_F(ActivityCommands, TheDispatcherRefusesNewTripsSeenWithoutAList) {
  add_new_trips({item("a", trip("t-1"))});
  const struct {
    std::string args, refusal;
  } cases[] = {
      {"{}", "command new_trips_seen missing required key tripIds"},
      {R"({"tripIds":"t-1"})",
       "invalid args `tripIds` for command `new_trips_seen`: invalid type: string, expected an array of strings"},
      {R"({"tripIds":[1]})",
       "invalid args `tripIds` for command `new_trips_seen`: invalid type: number in the list, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Called directly, since reply() would record a refusal as a test failure.
    const CommandOutcome outcome = test::CommandCaller(fx.core(), table).call("new_trips_seen", c.args);
    EXPECT_TRUE(outcome.refused());
    EXPECT_EQ(outcome.text(), c.refusal);
  }
  // The entry is still there, so a refused call has not touched the list.
  EXPECT_EQ(fx.core().new_trips().lock()->size(), 1u);
}

TEST_F(ActivityCommands, ThePendingTripIsHandedOverOnceAndOnlyTheNewest) {
  remember_trip_and_notify(fx.core(), "trip-1");
  // There is one slot and no queue: trip-2 replaces trip-1 before anyone asked, and the first
  // answer empties the slot, so the second is null.
  remember_trip_and_notify(fx.core(), "trip-2");
  EXPECT_EQ(reply("trip_to_show"), R"("trip-2")");
  EXPECT_EQ(reply("trip_to_show"), "null");
}

}  // namespace
}  // namespace tessaro
