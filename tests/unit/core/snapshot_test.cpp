/*
 * Pins how the core's store and update status become a plain state value, and the exact JSON text
 * written from it. The tests put values into a fixture's core, call snapshot_state, and compare
 * the struct or the output of app_state_json, in two cases as a whole string, so that key order
 * counts too. Another test checks that repeated emit_state calls are not merged on their way to
 * the shell and the tray. The tray tests hand activity lists straight to recent_tray_trips and
 * check which trips get an entry and how it is labelled.
 */
#include "core/snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "support/core_fixture.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

using test::CoreFixture;

TEST(AppStateJson, Unpaired) {
  // Declared before the fixture, so HOME is already unset while the core is built and comes back
  // only after the fixture is gone.
  test::ScopedEnv home("HOME", std::nullopt);
  CoreFixture f;
  f.core().store().lock()->settings.onboarded = true;  // not paired: still false in the state
  auto st = snapshot_state(f.core());
  st.watched_folders.clear();  // the user database's home folder differs per machine
  EXPECT_EQ(app_state_json(st),
            R"({"paired":false,"onboarded":false,"agency":null,"device":null,"online":true,"paused":false,)"
            R"("autostart":false,"notifications":true,"version":"1.1.7","lastTransferAt":null,"pendingUploads":0,)"
            R"("sources":[],"watchedFolders":[],"update":{"state":"idle","version":null},"windowAuftrag":null,)"
            R"("windowAuftragRestart":false,"autoImport":true,"trayHost":null})");
}

TEST(AppStateJson, Paired) {
  // A fixed home folder makes the four optional paths in the expected text the same on every
  // machine.
  test::ScopedEnv home("HOME", "/home/buero");
  CoreFixture f;
  f.pair();
  Core& core = f.core();
  {
    // The guard ends with this block, before the update status is locked and the snapshot is
    // taken.
    auto store = core.store().lock();
    auto& s = store->settings;
    s.agency->logo_url = "https://x/logo.png";
    // The id "d1" must not show up in the text: the device is written with its name alone.
    s.device = Device{std::string("d1"), "Büro-PC"};
    s.last_transfer_at = "2026-03-01T09:15:00Z";
    // Both flags are set, yet the text below expects windowAuftrag null and windowAuftragRestart
    // false: the settings alone do not decide these two keys.
    s.window_auftrag = true;
    s.bridge_restart = true;
    // Only "downloads" is chosen, so it is the one optional folder with "on":true; the other three
    // are still listed, switched off.
    s.optional_folders = {"downloads"};
    // The two bytes are "ä" in UTF-8. The JSON keeps the letter unescaped, and the label is the
    // last part of the path.
    s.watch_folders = {"/data/Sc\xC3\xA4ns"};
    // An item without content will do, since pendingUploads is the length of the queue.
    store->queue.push_back(QueueItem{});
  }
  *core.update_status().lock() = UpdateStatus{UpdateState::Ready, std::string("1.2.0")};
  EXPECT_EQ(
      app_state_json(snapshot_state(core)),
      R"({"paired":true,"onboarded":null,"agency":{"name":"Reisebüro Sonnenschein","logoUrl":"https://x/logo.png",)"
      R"("contactEmail":null},"device":{"name":"Büro-PC"},"online":true,"paused":false,"autostart":false,)"
      R"("notifications":true,"version":"1.1.7","lastTransferAt":"2026-03-01T09:15:00Z","pendingUploads":1,)"
      R"("sources":[],"watchedFolders":[{"path":"/home/buero/Downloads","label":"Downloads","kind":"optional","id":"downloads","on":true},)"
      R"({"path":"/home/buero/Desktop","label":"Schreibtisch","kind":"optional","id":"desktop","on":false},)"
      R"({"path":"/home/buero/Documents","label":"Dokumente","kind":"optional","id":"documents","on":false},)"
      R"({"path":"/home/buero","label":"Benutzerordner","kind":"optional","id":"home","on":false},)"
      R"({"path":"/data/Scäns","label":"Scäns","kind":"own","id":null,"on":true}],)"
      R"("update":{"state":"ready","version":"1.2.0"},"windowAuftrag":null,)"
      R"("windowAuftragRestart":false,"autoImport":true,"trayHost":null})");
}

TEST(AppStateJson, TrayHostAsTheShellTellsIt) {
  struct Case {
    std::optional<bool> host;
    const char* json;
  };
  // An unknown host is a third answer of its own: it must be written as null, not as false.
  for (const Case& c : {Case{std::nullopt, R"("trayHost":null})"}, Case{true, R"("trayHost":true})"},
                        Case{false, R"("trayHost":false})"}}) {
    SCOPED_TRACE(c.json);
    CoreFixture f;
    f.shell.set_tray_host(c.host);
    const auto st = snapshot_state(f.core());
    EXPECT_EQ(st.tray_host, c.host);
    const std::string json = app_state_json(st);
    // Comparing the tail with its closing brace also pins trayHost as the last key. For null the
    // tail is 16 characters long.
    EXPECT_EQ(json.substr(json.size() - std::string_view(c.json).size()), c.json) << json;
  }
}

TEST(AppState, OnboardedAndDeviceRules) {
  CoreFixture f;
  f.pair();
  f.core().store().lock()->settings.onboarded = false;
  auto st = snapshot_state(f.core());
  EXPECT_EQ(st.onboarded, std::optional<bool>(false));
  // Pairing in the fixture brings an agency but no device, and the snapshot must leave the gap as
  // it is.
  EXPECT_FALSE(st.device.has_value());
  EXPECT_TRUE(st.agency.has_value());
}

TEST(AppStateJson, OnboardedIsTheSettingWhilePairedAndNullWhenNeverSet) {
  struct Case {
    bool paired;
    std::optional<bool> setting;
    const char* written;
  };
  const std::vector<Case> cases = {
      // Never set: the pages read null as set up.
      {true, std::nullopt, R"("onboarded":null)"},
      {true, true, R"("onboarded":true)"},
      {true, false, R"("onboarded":false)"},
      // Not paired, the setup is ahead whatever the file says.
      {false, std::nullopt, R"("onboarded":false)"},
      {false, true, R"("onboarded":false)"},
      {false, false, R"("onboarded":false)"},
  };
  for (const Case& c : cases) {
    CoreFixture f;
    if (c.paired) f.pair();
    // Set after pairing, so that the value of the case holds whatever pair() does to the settings.
    f.core().store().lock()->settings.onboarded = c.setting;
    const std::string json = app_state_json(snapshot_state(f.core()));
    EXPECT_NE(json.find(c.written), std::string::npos) << json;
  }
}

TEST(EmitState, TenEmitsGiveTenEventsAndTenTrayModelsTheLastWithTheLastState) {
  CoreFixture f;
  Core& core = f.core();
  for (int i = 1; i <= 10; ++i) {
    // Pass i leaves i queue items, which tells the ten states apart: the first tray model must say
    // 1, the last 10. The temporary guard is released at the end of this statement, before
    // emit_state runs.
    core.store().lock()->queue.resize(static_cast<std::size_t>(i));
    emit_state(core);
  }
  EXPECT_EQ(f.shell.events_named("state-changed").size(), 10u);
  // Folding them into one refresh is the tray publisher's part.
  const auto trays = f.events.trays();
  // Stops the test here on a wrong count, as front() and back() need at least one model.
  ASSERT_EQ(trays.size(), 10u);
  EXPECT_EQ(trays.front().state.pending_uploads, 1u);
  EXPECT_EQ(trays.back().state.pending_uploads, 10u);
}

ActivityItem with_trip(std::string id, std::string title, std::optional<std::string> code,
                       std::optional<std::string> destination = std::nullopt) {
  ActivityItem a;
  // Has to come before the moves below, which leave id and title without a reliable value. With
  // the title in it, two entries of the same trip still get different ids: "a-t1Neu" and
  // "a-t1Alt".
  a.id = "a-" + id + title;
  Trip t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.access_code = std::move(code);
  t.destination = std::move(destination);
  a.trip = t;
  return a;
}

TEST(TrayTrips, LabelTable) {
  struct Case {
    const char* name;
    ActivityItem item;
    std::string label;
    std::string code;
  };
  const std::string forty(40, 'x');
  const std::string thirty_two(32, 'y');
  // The limit of 32 counts characters, the ellipsis included: forty x become 31 and "…". Thirty a
  // and three umlauts are 33 characters, so "ä" stays as the 31st and "öü" gives way to the
  // ellipsis.
  const Case cases[] = {
      {"words joined", with_trip("t1", "  Rom   mit\tKindern ", " AB12CD "), "Rom mit Kindern · AB12CD kopieren",
       "AB12CD"},
      {"destination", with_trip("t1", " ", "C1", std::string(" Mallorca ")), "Mallorca · C1 kopieren", "C1"},
      {"neither", with_trip("t1", "", "C1"), "Reise · C1 kopieren", "C1"},
      {"cut at 32", with_trip("t1", forty, "C1"), std::string(31, 'x') + "… · C1 kopieren", "C1"},
      {"exactly 32", with_trip("t1", thirty_two, "C1"), thirty_two + " · C1 kopieren", "C1"},
      {"umlauts count once", with_trip("t1", std::string(30, 'a') + "äöü", "C1"),
       std::string(30, 'a') + "ä… · C1 kopieren", "C1"},
      {"ampersand", with_trip("t1", "Meer & Berge", "C&1"), "Meer & Berge · C&1 kopieren", "C&1"},
  };
  for (const auto& c : cases) {
    auto trips = recent_tray_trips({c.item});
    ASSERT_EQ(trips.size(), 1u) << c.name;
    EXPECT_EQ(trips[0].label, c.label) << c.name;
    EXPECT_EQ(trips[0].code, c.code) << c.name;
  }
}

TEST(TrayTrips, EachTripOnceNewestFirstAtMostThree) {
  std::deque<ActivityItem> activity = {
      with_trip("t1", "Neu", "   "),  // blank code: skipped, does not block the older entry
      with_trip("t2", "Zwei", "B"),  with_trip("t1", "Alt", "A"),  with_trip("t2", "Zwei alt", "B0"),
      with_trip("t3", "Drei", "C"),  with_trip("t4", "Vier", "D"),
  };
  ActivityItem no_trip;
  activity.push_front(no_trip);
  // Read from the front: the entry without a trip and the blank code are passed over, t2 gives
  // "B", t1 gives "A", the older t2 is a repeat, t3 gives "C", and t4 would be a fourth.
  auto trips = recent_tray_trips(activity);
  ASSERT_EQ(trips.size(), 3u);
  EXPECT_EQ(trips[0].code, "B");
  EXPECT_EQ(trips[1].code, "A");
  EXPECT_EQ(trips[2].code, "C");
}

}  // namespace
}  // namespace tessaro
