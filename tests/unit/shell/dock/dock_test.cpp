/*
 * Checks the dock from four sides: its height rule, the JSON its page receives, the commands that
 * open, fit and close it, and its reaction to changes of the trip. Commands change a state behind
 * a lock, send "dock" events at once and post the window work, so a test sees a window built or
 * placed after run_posted() has run. Expected values follow that order: command first, then state
 * and events, then the posted work and its placements. The fixture's show() puts an order straight
 * into the dock's state, without a round of the watch.
 */
#include "shell/dock/dock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "shell/dock/dock_window.hpp"
#include "support/dock_fixture.hpp"

namespace tessaro {
namespace {

using test::DockFixture;
using test::shown_order;

// Refusal when documents are named but no order is shown. dock_keep and dock_send give the same
// words, and the test compares the whole text, so a change of wording must be made here too.
constexpr std::string_view kNotInView =
    "Der Vorgang ist nicht mehr im Bild. Bitte öffnen Sie seine Dokumente noch einmal.";
// Refusal when there is nothing to hand over. dock_keep gives it for an empty choice even if a
// file is already kept; dock_send gives it for an empty choice if the kept files are all refused.
constexpr std::string_view kChooseOne = "Bitte wählen Sie mindestens ein Dokument.";

// The flag has three states: true, false and unknown (nullopt). Unknown must stay apart from
// false, because false alone brings up the address form. The fixed id "trip-7" is what the tests
// match against "trip-8".
Trip trip_with_email(std::optional<bool> has_email) {
  Trip t;
  t.id = "trip-7";
  t.title = "Familie Berger";
  t.has_email = has_email;
  return t;
}

// ---- the height rule ----

struct HeightCase {
  const char* name;
  std::size_t documents;
  // Passed to dock_window_height as an argument, since the kept files belong to the booking and
  // not to DockState.
  std::size_t kept;
  // The list height measured by the page; nullopt leaves the estimate from the row counts in
  // force.
  std::optional<double> fitted;
  bool failed_with_message;
  std::optional<DockResult> result;
  // In logical units, before the window's scale is applied.
  double height;
};

// The numbers fit together: a measured list of 200 gives 332, so 132 is added around the list, and
// the cap of 524 leaves 392 for the list itself. A failure message adds 92 (524 + 92 = 616), and
// so does the address form (236 + 92 = 328). With a result the document count no longer matters:
// three documents give 236, not a list height.
TEST(DockWindowHeight, FollowsTheListItsFailureOrItsResult) {
  const DockResult plain{ActivityStatus::Created, std::nullopt, std::nullopt, "Neue Reise angelegt.", 2};
  DockResult without_address = plain;
  without_address.trip = trip_with_email(false);
  DockResult address_unknown = plain;
  address_unknown.trip = trip_with_email(std::nullopt);
  const std::vector<HeightCase> cases = {
      {"one document", 1, 0, std::nullopt, false, std::nullopt, 188},
      {"no documents: the empty line", 0, 0, std::nullopt, false, std::nullopt, 188},
      {"three documents, two kept: headings", 3, 2, std::nullopt, false, std::nullopt, 480},
      {"ten documents: the list scrolls", 10, 0, std::nullopt, false, std::nullopt, 524},
      {"ten documents and a failure", 10, 0, std::nullopt, true, std::nullopt, 616},
      {"the measured list replaces the estimate", 10, 2, 200.0, false, std::nullopt, 332},
      {"result without address form", 3, 0, std::nullopt, false, plain, 236},
      {"result with address form", 3, 0, std::nullopt, false, without_address, 328},
      {"hasEmail unknown: no address form", 3, 0, std::nullopt, false, address_unknown, 236},
  };
  for (const auto& c : cases) {
    // A new state for each case, so that a failure or a result from one row cannot leak into the
    // next.
    DockState state;
    std::vector<std::string> names(c.documents, "Dokument");
    state.shown = shown_order("4711", names);
    state.fitted_height = c.fitted;
    state.result = c.result;
    if (c.failed_with_message) {
      state.phase = DockPhase::Failed;
      state.message = "Das Dokument hat sich nicht geöffnet.";
    }
    EXPECT_EQ(dock_window_height(state, c.kept), std::optional<double>(c.height)) << c.name;
  }
  // The phase alone does not make room for a failure; the message does. Without one the height
  // stays at the 188 of a single document.
  DockState failed_without_message;
  failed_without_message.shown = shown_order("4711", {"Rechnung"});
  failed_without_message.phase = DockPhase::Failed;
  EXPECT_EQ(dock_window_height(failed_without_message, 0), std::optional<double>(188));
  // No order means no height at all, even with three kept files. Callers must handle the empty
  // optional rather than take it for zero.
  EXPECT_EQ(dock_window_height(DockState{}, 3), std::nullopt) << "no order shown";
}

// Halves go away from zero on both sides (0.5 to 1, -0.5 to -1). NaN becomes 0 and values beyond
// 32 bits stop at the limits, because converting such a double straight to an integer is undefined
// behaviour in C++.
TEST(DevicePixels, RoundsHalfAwayAndClamps) {
  EXPECT_EQ(device_pixels(400, 1.25), 500);
  EXPECT_EQ(device_pixels(188, 1.5), 282);
  EXPECT_EQ(device_pixels(0.5, 1.0), 1);
  EXPECT_EQ(device_pixels(-0.5, 1.0), -1);
  EXPECT_EQ(device_pixels(std::numeric_limits<double>::quiet_NaN(), 1.0), 0);
  EXPECT_EQ(device_pixels(1e12, 1.0), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(device_pixels(-1e12, 1.0), std::numeric_limits<std::int32_t>::min());
}

// ---- the Linux reader: no order is ever shown ----

TEST(DockOnLinux, CommandsFindNoOrder) {
  // A null reader stands for a platform where the booking program's window cannot be read. The
  // commands must still answer, and the booking's own files must still appear in the view.
  DockFixture dock(nullptr);
  dock.add_file("Voucher 4711.pdf", BookingFileState::Ready);

  const CommandOutcome view = dock.call("dock_view");
  ASSERT_FALSE(view.refused());
  EXPECT_EQ(view.text(),
            R"({"auftrag":"","documents":[],"kept":[{"id":"file-1","name":"Voucher 4711","state":"ready",)"
            R"("message":null,"overridable":false}],"open":false,"phase":"idle","message":null,"result":null})");

  // Opening and closing without an order are not errors: they answer null, send no event and, as
  // checked below, post no window work.
  for (const char* name : {"dock_open", "dock_close"}) {
    const CommandOutcome o = dock.call(name);
    EXPECT_FALSE(o.refused()) << name;
    EXPECT_EQ(o.text(), "null") << name;
  }
  EXPECT_EQ(dock.call("dock_fit", R"({"height":200})").text(), "null");
  EXPECT_EQ(dock.fx.shell.run_posted(), 0) << "no window is built";
  EXPECT_FALSE(dock.host.built());
  EXPECT_TRUE(dock.dock_events().empty());

  struct Call {
    const char* name;
    const char* args;
    std::string_view refusal;
  };
  // The rows pin the order of the checks. An empty choice is looked at before the missing order,
  // so dock_keep asks for a document first. For dock_send a kept ready file is enough to hand
  // over, so the same empty choice passes that check and fails on the order instead.
  const std::vector<Call> calls = {
      {"dock_keep", R"({"documents":[]})", kChooseOne},
      {"dock_keep", R"({"documents":["Rechnung 4711"]})", kNotInView},
      {"dock_send", R"({"documents":[]})", kNotInView},  // a ready file was kept before
      {"dock_send", R"({"documents":["Rechnung 4711"]})", kNotInView},
  };
  for (const auto& c : calls) {
    const CommandOutcome o = dock.call(c.name, c.args);
    EXPECT_TRUE(o.refused()) << c.name << " " << c.args;
    EXPECT_EQ(o.text(), c.refusal) << c.name << " " << c.args;
  }
  // The lock is held by a temporary that goes at the end of this statement, so the command on the
  // next line can take the booking's lock again.
  lock_booking(dock.core())->files.front().state = BookingFileState::Refused;
  EXPECT_EQ(dock.call("dock_send", R"({"documents":[]})").text(), kChooseOne) << "only refused files kept";
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
}

// ---- the view ----

TEST(DockView, JsonKeepsKeyOrderNullsAndHostileText) {
  // Filled by hand, without a fixture, so that the text depends on the JSON writer alone. Quotes
  // are escaped, while "</script>" and U+2028 pass through unchanged; both are valid inside a JSON
  // string. Empty optionals are written as null and keep their key. The comparison is on the exact
  // text, so moving or adding a key fails here.
  DockView view;
  view.auftrag = "4711";
  view.documents.push_back(DockDocument{"Rechnung </script>\u2028\"x\"", "RE", "1", "01.03.2026", true, false, false});
  view.kept.push_back(DockKeptFile{"f-1", "Voucher", BookingFileState::Refused, "Das ist keine PDF-Datei.", true});
  view.open = true;
  view.phase = DockPhase::Idle;
  Trip trip = trip_with_email(std::nullopt);
  view.result = DockResult{ActivityStatus::Created, trip, std::nullopt, "Neue Reise angelegt.", 2};
  EXPECT_EQ(dock_view_json(view),
            "{\"auftrag\":\"4711\",\"documents\":[{\"description\":\"Rechnung </script>\u2028\\\"x\\\"\","
            "\"kind\":\"RE\",\"number\":\"1\",\"created\":\"01.03.2026\",\"chosen\":true,\"sent\":false,"
            "\"kept\":false}],\"kept\":[{\"id\":\"f-1\",\"name\":\"Voucher\",\"state\":\"refused\","
            "\"message\":\"Das ist keine PDF-Datei.\",\"overridable\":true}],\"open\":true,\"phase\":\"idle\","
            "\"message\":null,\"result\":{\"status\":\"created\",\"trip\":{\"id\":\"trip-7\",\"title\":"
            "\"Familie Berger\",\"destination\":null,\"startDate\":null,\"accessCode\":null,\"hasEmail\":null,"
            "\"email\":null},\"draftId\":null,\"message\":\"Neue Reise angelegt.\",\"documents\":2}}");
}

// The ticks are worked out when the view is built, not stored: the same shown order gives a ticked
// document first and an unticked one once the trip holds a file.
TEST(DockView, ChosenKeptAndSentFollowTheTripAndTheHandedOverSet) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  ASSERT_EQ(build_dock_state(dock.core(), *dock.slot).documents.size(), 1u);
  EXPECT_TRUE(build_dock_state(dock.core(), *dock.slot).documents[0].chosen) << "a lone document with nothing kept";

  dock.add_file("Voucher 0815.pdf", BookingFileState::Ready);
  EXPECT_FALSE(build_dock_state(dock.core(), *dock.slot).documents[0].chosen) << "the trip holds a file";

  // Markup and the double space are left in on purpose of the match: "<b>Voucher  0815</b>"
  // normalizes to "Voucher 0815", which is the kept "Voucher 0815.pdf" without its ending.
  ShownVorgang two = shown_order("4711", {"Rechnung 4711", "<b>Voucher  0815</b>"});
  two.documents[1].chosen = true;
  dock.show(two);
  // An entry is the order's number together with the description, so a document counts as sent for
  // this order. Being sent does not make it kept: the two flags come from different sources.
  dock.slot->lock()->handed_over.emplace("4711", "Rechnung 4711");
  const DockView view = build_dock_state(dock.core(), *dock.slot);
  ASSERT_EQ(view.documents.size(), 2u);
  EXPECT_TRUE(view.documents[0].sent);
  EXPECT_FALSE(view.documents[0].kept);
  EXPECT_TRUE(view.documents[1].kept) << "its file is in the trip";
  EXPECT_FALSE(view.documents[1].chosen) << "a kept document is not ticked, preselected or not";
  EXPECT_FALSE(view.documents[1].sent);
  EXPECT_FALSE(view.documents[0].chosen);
}

// ---- open, fit, close and the window ----

TEST(DockCommands, OpenBuildsAndPlacesTheWindowAndTellsTheDockPage) {
  DockFixture dock;
  dock.host.window.scale = 2.0;
  // The last argument is the handle of the booking program's window; the placement below must
  // carry the same value.
  dock.show(shown_order("4711", {"Rechnung 4711", "Voucher 4711", "Hotel 4711"}, 0x77));
  dock.add_file("Flug.pdf", BookingFileState::Ready);
  dock.add_file("Mietwagen.pdf", BookingFileState::Checking);
  LogCapture log;

  EXPECT_EQ(dock.call("dock_open").text(), "null");
  EXPECT_TRUE(dock.state().open);
  EXPECT_TRUE(log.contains(LogLevel::Info, "dock: list opened"));
  ASSERT_EQ(dock.dock_events().size(), 1u);
  EXPECT_THAT(dock.dock_events()[0], ::testing::HasSubstr(R"("open":true)"));
  EXPECT_TRUE(dock.fx.shell.events_named("booking").empty());

  // The command has already answered and sent its event; the window itself is built here, when the
  // posted work runs.
  EXPECT_EQ(dock.fx.shell.run_posted(), 1);
  ASSERT_EQ(dock.host.specs.size(), 1u);
  const DockWindowSpec& spec = dock.host.specs[0];
  EXPECT_EQ(spec.label, "dock");
  EXPECT_EQ(spec.page, "dock.html");
  EXPECT_EQ(spec.title, "Pelora");
  // The window starts small and hidden. Its real size comes from the placement that follows, so
  // these numbers are not the dock's final size.
  EXPECT_EQ(spec.inner_width, 160);
  EXPECT_EQ(spec.inner_height, 30);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focused);
  EXPECT_EQ(spec.background, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  auto placements = dock.reader->placements();
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(placements[0].window, 0x77u);
  EXPECT_TRUE(placements[0].open);
  // Placements are in device pixels: a width of 400 at scale 2 gives 800, and the height of 480
  // gives 960.
  EXPECT_EQ(placements[0].width, 800);
  EXPECT_EQ(placements[0].height, 2 * 480) << "three documents and two kept files at scale 2";

  // The page measured its list.
  EXPECT_EQ(dock.call("dock_fit", R"({"height":391.6})").text(), "null");
  // 391.6 is stored as the whole number 392, which is also the upper limit. With the 132 around
  // the list this gives 524, doubled by the scale.
  EXPECT_EQ(dock.state().fitted_height, std::optional<double>(392));
  EXPECT_EQ(dock.fx.shell.run_posted(), 1);
  EXPECT_EQ(dock.reader->placements().back().height, 2 * 524);
  (void)dock.call("dock_fit", R"({"height":500})");
  // 500 is cut to 392, equal to the stored value, so no placement is posted. This keeps a page
  // that reports its size again and again from moving the window each time.
  EXPECT_EQ(dock.fx.shell.run_posted(), 0) << "392 again changes nothing";
  (void)dock.call("dock_fit", R"({"height":300.5})");
  EXPECT_EQ(dock.state().fitted_height, std::optional<double>(301));
  // Called directly, not through the command, because JSON has no way to write infinity or NaN.
  // Unusable heights leave the last good value of 301 in place.
  for (double bad : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    dock_fit(dock.core(), *dock.slot, bad);
    EXPECT_EQ(dock.state().fitted_height, std::optional<double>(301)) << bad;
  }
  EXPECT_EQ(dock.dock_events().size(), 1u) << "fitting sends no event";
  EXPECT_TRUE(dock.call("dock_fit", R"({"height":"300"})").refused()) << "not a number";

  // The window is built once and placed each time.
  (void)dock.fx.shell.run_posted();
  EXPECT_EQ(dock.host.specs.size(), 1u);

  (void)dock.call("dock_close");
  EXPECT_FALSE(dock.state().open);
  EXPECT_EQ(dock.state().fitted_height, std::nullopt);
  EXPECT_EQ(dock.fx.shell.run_posted(), 1);
  EXPECT_FALSE(dock.reader->placements().back().open);
  // The wait has zero length, so it succeeds only if the wake-up was kept until somebody asked for
  // it.
  EXPECT_TRUE(dock.slot->watch_wake().wait_for(Millis{0})) << "closing wakes the dock watch";
}

TEST(DockCommands, CloseClearsResultAndFailureAndForgetsTheTripSeen) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  ActivityItem seen;
  seen.id = "a-1";
  seen.trip = trip_with_email(true);
  // Two news items for different trips: the result below is about trip-7, so closing must take out
  // a-1 and leave a-2.
  ActivityItem other = seen;
  other.id = "a-2";
  other.trip->id = "trip-8";
  dock.core().new_trips().lock()->assign({seen, other});
  {
    // The block ends before the next command so that the slot's lock is released; the command
    // needs the same state.
    auto state = dock.slot->lock();
    state->open = true;
    state->result = DockResult{ActivityStatus::Created, trip_with_email(true), std::nullopt, "ok", 1};
  }
  EXPECT_TRUE(dock.call("dock_fit", R"({"height":200})").text() == "null");
  EXPECT_EQ(dock.state().fitted_height, std::nullopt) << "a result is not measured";

  (void)dock.call("dock_close");
  EXPECT_EQ(dock.state().result, std::nullopt);
  ASSERT_EQ(dock.core().new_trips().lock()->size(), 1u);
  EXPECT_EQ(dock.core().new_trips().lock()->front().id, "a-2");

  {
    auto state = dock.slot->lock();
    state->open = true;
    state->phase = DockPhase::Failed;
    state->message = "Das Dokument hat sich nicht geöffnet.";
  }
  (void)dock.call("dock_close");
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
  EXPECT_EQ(dock.state().message, std::nullopt);
  EXPECT_EQ(dock.core().new_trips().lock()->size(), 1u) << "closing without a result removes nothing";
}

// A running hand-over owns the phase, so dock_open leaves the state as it is and tells the page
// nothing.
TEST(DockCommands, OpenChangesNothingWhileAHandOverRuns) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  dock.slot->lock()->phase = DockPhase::Sending;
  (void)dock.call("dock_open");
  EXPECT_FALSE(dock.state().open);
  EXPECT_TRUE(dock.dock_events().empty());
}

TEST(DockWindow, ABuildFailureIsLoggedAndTriedAgainNextTime) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  // The failure shows up when the posted work runs, not in the command, so the list stays open in
  // the state with no window behind it.
  dock.host.fail_with = "no display";
  LogCapture log;
  (void)dock.call("dock_open");
  (void)dock.fx.shell.run_posted();
  EXPECT_TRUE(log.contains(LogLevel::Error, "dock: window not built (no display)"));
  EXPECT_TRUE(dock.reader->placements().empty());
  EXPECT_TRUE(dock.state().open);

  dock.host.fail_with.reset();
  // Asking for the height again posts a new placement, and that builds the missing window first.
  dock_height(dock.core(), *dock.slot);
  (void)dock.fx.shell.run_posted();
  EXPECT_TRUE(dock.host.built());
  EXPECT_EQ(dock.reader->placements().size(), 1u);
}

TEST(DockCommands, AnAddressGivenForTheResultsTripDropsTheForm) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  {
    auto state = dock.slot->lock();
    state->open = true;
    state->result = DockResult{ActivityStatus::Created, trip_with_email(false), std::nullopt, "ok", 1};
  }
  EXPECT_EQ(dock_window_height(dock.state(), 0), std::optional<double>(328));
  Trip other = trip_with_email(true);
  other.id = "trip-8";
  const std::size_t events_before = dock.dock_events().size();
  // Updates are matched by trip id. For another trip the result, the events and the window all
  // stay untouched.
  dock_trip_updated(dock.core(), *dock.slot, other);
  EXPECT_EQ(dock.state().result->trip->has_email, std::optional<bool>(false)) << "another trip";
  EXPECT_EQ(dock.dock_events().size(), events_before) << "another trip's address changes nothing in the dock";
  EXPECT_EQ(dock.fx.shell.run_posted(), 0) << "nor does it place the window";
  Trip confirmed = trip_with_email(true);
  confirmed.email = "berger@example.org";
  dock_trip_updated(dock.core(), *dock.slot, confirmed);
  // The whole trip is replaced, not just the flag, so the page also gets the new address. The
  // form's 92 disappears: 328 becomes 236.
  EXPECT_EQ(dock.state().result->trip, std::optional<Trip>(confirmed));
  EXPECT_EQ(dock_window_height(dock.state(), 0), std::optional<double>(236));
  EXPECT_THAT(dock.dock_events().back(), ::testing::HasSubstr("berger@example.org"));
}

// ---- a change of the trip ----

TEST(DockAfterBookingChange, ClearsAFailureOnceNoFileIsRefused) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  dock.add_file("Rechnung 4711.pdf", BookingFileState::Refused, std::nullopt, true);
  {
    auto state = dock.slot->lock();
    state->open = true;
    // Set so that its clearing can be seen. A measured height belongs to the old list; after a
    // change the estimate applies until the page measures again.
    state->fitted_height = 250;
    state->phase = DockPhase::Failed;
    state->message = "„Rechnung 4711“ wurde nicht als Reiseunterlage erkannt.";
  }
  // Saving the booking is what reaches the dock; changing the files under the lock alone sends
  // nothing.
  save_booking(dock.core());
  EXPECT_EQ(dock.state().phase, DockPhase::Failed) << "the refused file is still there";
  EXPECT_EQ(dock.state().fitted_height, std::nullopt);
  EXPECT_EQ(dock.dock_events().size(), 1u);

  lock_booking(dock.core())->files.clear();
  save_booking(dock.core());
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
  EXPECT_EQ(dock.state().message, std::nullopt);
  ASSERT_EQ(dock.dock_events().size(), 2u);
  EXPECT_THAT(dock.dock_events()[1], ::testing::HasSubstr(R"("kept":[])"));
}

TEST(DockHeight, APlacementPostedBeforeTheDockWentDoesNothing) {
  DockFixture dock;
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  dock_height(dock.core(), *dock.slot);
  // The posted work is still in the queue and still runs, as the count of 1 shows. It must
  // therefore find out that the dock is gone before it touches the state or the host.
  dock.slot.reset();  // as when the App goes before the main loop runs what it posted
  EXPECT_EQ(dock.fx.shell.run_posted(), 1);
  EXPECT_FALSE(dock.host.built());
  EXPECT_TRUE(dock.reader->placements().empty());
}

// The event and the placement have different conditions: the page is told of the trip's files in
// any case, while placing needs an order to stand beside.
TEST(DockAfterBookingChange, TellsThePageAlsoWithNoOrderShown) {
  DockFixture dock;
  dock.add_file("Rechnung 4711.pdf", BookingFileState::Ready);
  save_booking(dock.core());
  ASSERT_EQ(dock.dock_events().size(), 1u) << "the dock page hears of every change of the trip";
  EXPECT_THAT(dock.dock_events()[0], ::testing::HasSubstr("Rechnung 4711"));
  EXPECT_EQ(dock.fx.shell.run_posted(), 0) << "but no window is placed without an order";
  EXPECT_FALSE(dock.host.built());
}

}  // namespace
}  // namespace tessaro
