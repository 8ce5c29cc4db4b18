/*
 * Follows a heartbeat from the portal's answer to the next wait. The first tests read the answer
 * and compare versions, then the answer is applied to plain settings, and then to a whole core,
 * where events show which workers are woken or restarted. The schedule is tested without threads
 * by a scripted loop that advances a fake clock by each wait it is given. Only the last test runs
 * the real loop on its own thread.
 */
#include "portal/heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "runtime/channel.hpp"
#include "support/core_fixture.hpp"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using test::CoreFixture;

StatusResponse status_from(std::string_view json) {
  // Reads an answer that is expected to be valid. A parse error marks the test as failed and
  // prints the reason, but the caller goes on with an empty answer.
  auto r = parse_status_response(json);
  EXPECT_TRUE(r.ok()) << json << (r.ok() ? "" : " -> " + r.error().detail);
  return r.ok() ? std::move(r).value() : StatusResponse{};
}

// ---- reading the answer ----

TEST(StatusResponseReader, Table) {
  struct Case {
    const char* body;
    bool ok;
    const char* error_part;
  };
  // Null is accepted for agency and device but refused for markers and limits, which may only be
  // left out. An array fills the fields by position: it needs at least two elements, and a seventh
  // is refused. 18446744073709551616 is one more than 64 unsigned bits can hold. Unknown keys are
  // passed over, while a known key given twice is an error.
  const Case cases[] = {
      {"{}", true, ""},
      {R"({"agency":null,"device":null,"latestVersion":null,"autoImport":null})", true, ""},
      {R"({"markers":null})", false, "invalid type: null"},
      {R"({"limits":null})", false, "invalid type: null"},
      {R"({"limits":{}})", true, ""},
      {R"({"limits":{"maxFileBytes":null}})", true, ""},
      {R"({"limits":[null]})", true, ""},
      {R"({"limits":[]})", false, "invalid length 0"},
      {R"({"limits":{"maxFileBytes":-1}})", false, "expected u64"},
      {R"({"limits":{"maxFileBytes":1.5}})", false, "expected u64"},
      {R"({"limits":{"maxFileBytes":18446744073709551616}})", false, "expected u64"},
      {R"({"markers":{"agency":["a",1]}})", false, "expected a string"},
      {R"({"markers":{"travel":null}})", false, "invalid type: null"},
      {R"({"markers":[["b"],["a"]]})", true, ""},
      {R"({"device":{}})", false, "missing field `name`"},
      {R"({"device":["Büro"]})", true, ""},
      {R"({"agency":{"slug":"x"}})", false, "missing field `name`"},
      {R"({"agency":["Reisen",null]})", true, ""},
      {R"({"autoImport":"yes"})", false, "expected a boolean"},
      {R"({"latestVersion":"1.2","latestVersion":"1.3"})", false, "duplicate field `latestVersion`"},
      {R"({"future":{"anything":[1,2]}})", true, ""},
      {R"([null])", false, "invalid length 1"},
      {R"([null,null])", true, ""},
      {R"([{"name":"R"},{"name":"D"},{},{"maxFileBytes":5},"2.0.0",false])", true, ""},
      {R"([null,null,{},{},"2.0.0",false,1])", false, "invalid length 7"},
      {R"({} x)", false, "line 1"},
      {"null", false, "expected struct StatusResponse"},
  };
  for (const auto& c : cases) {
    auto r = parse_status_response(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body << (r.ok() ? "" : " -> " + r.error().detail);
    // Checked only when failure was expected and happened. A wrong outcome is already reported by
    // the line above, and error() must not be asked of a success.
    if (!r.ok() && !c.ok) {
      EXPECT_NE(r.error().detail.find(c.error_part), std::string::npos) << r.error().detail;
    }
  }
}

TEST(StatusResponseReader, ArrayFormFillsFieldsInOrder) {
  // The inner lists are positional too: in [[],["Sonne"]] the empty list is booking and the second
  // is agency, while travel is not reached and stays empty.
  const StatusResponse s = status_from(R"([{"name":"R"},{"name":"D"},[[],["Sonne"]],[20000000],"2.0.0",false])");
  ASSERT_TRUE(s.agency && s.device);
  EXPECT_EQ(s.agency->name, "R");
  EXPECT_EQ(s.device->name, "D");
  EXPECT_EQ(s.markers.agency, std::vector<std::string>{"Sonne"});
  EXPECT_TRUE(s.markers.travel.empty());
  EXPECT_EQ(s.limits.max_file_bytes, 20'000'000u);
  EXPECT_EQ(s.latest_version, "2.0.0");
  EXPECT_EQ(s.auto_import, false);
}

// ---- versions ----

TEST(ParseVersion, Table) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* text;
    std::optional<V> parsed;
  };
  // The text is trimmed, leading small v's are dropped, and the rest is cut at dots, hyphens and
  // plus signs. The first three pieces must be numbers, and anything after them is ignored. So
  // "1.1.7-beta" passes because "beta" is the fourth piece, while "1.2-rc" fails because "rc" is
  // the third. Empty pieces, as in "1..2" or "1.2.", are no numbers either.
  const Case cases[] = {
      {"1.2.3", V{1, 2, 3}},
      {"  1.2.3\n", V{1, 2, 3}},
      {"\u00A01.2\u2003", V{1, 2}},
      {"v1.1.8", V{1, 1, 8}},
      {"vv2", V{2}},
      {"1.1.7-beta", V{1, 1, 7}},
      {"1.2+5", V{1, 2, 5}},
      {"1.2+build.5", std::nullopt},  // the third piece is read, and it is no number
      {"1.2.3+build", V{1, 2, 3}},
      {"1.2-rc", std::nullopt},
      {"1.2.3.4", V{1, 2, 3}},
      {"1.2.3.x", V{1, 2, 3}},
      {"01.002", V{1, 2}},
      {"18446744073709551615", V{18446744073709551615u}},
      {"18446744073709551616", std::nullopt},
      {"1.1.x", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"V1.2.0", std::nullopt},
      {"+1.2", std::nullopt},
      {"1. 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << '"' << c.text << '"';
}

TEST(IsNewerVersion, Table) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  };
  // Versions are compared number by number, so 1.10.0 is above 1.9.9. When one is the beginning of
  // the other the longer one is newer: 1.2.0 beats 1.2, but not the other way round. If either
  // side cannot be read the answer is false, so a malformed version never counts as an update.
  const Case cases[] = {
      {"1.2.0", "1.1.7", true},  {"v1.1.8", "1.1.7", true},   {"1.1.7-beta", "1.1.7", false},
      {"1.1.7", "1.1.7", false}, {"1.1.6", "1.1.7", false},   {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", true},    {"1.10.0", "1.9.9", true},   {"2", "1.99.99", true},
      {"1.1.x", "1.0.0", false}, {"", "1.0.0", false},        {"V1.2.0", "1.0.0", false},
      {"9.9.9", "1.1.x", false}, {"1.2.3.4", "1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
  }
}

// ---- applying an answer to the settings ----

Settings settings_with_markers() {
  Settings s;
  // The order is booking, agency, travel, non-travel. The row "all four equal" below repeats these
  // lists and fails if either side changes alone.
  s.markers = Markers{{"Buchung"}, {"Sonnenschein"}, {"Flug", "Hotel"}, {"Rechnung"}};
  return s;
}

using Strings = std::vector<std::string>;

std::string markers_answer(const Strings& booking, const Strings& agency, const Strings& travel,
                           const Strings& non_travel) {
  // Builds an answer that always names all four lists, even empty ones. The row that tests missing
  // lists therefore writes its JSON by hand.
  const nlohmann::json markers = {
      {"booking", booking}, {"agency", agency}, {"travel", travel}, {"nonTravel", non_travel}};
  return nlohmann::json{{"markers", markers}}.dump();
}

TEST(ApplyStatusToSettings, MarkersRule) {
  struct Case {
    const char* name;
    std::string answer;
    bool replaced;
  };
  // An answer without agency keywords leaves all the lists alone, even when another list differs.
  // Otherwise any difference, including order and letter case, replaces all four together. In the
  // last row only agency is sent, so booking, travel and non-travel are emptied.
  const Case cases[] = {
      {"no markers at all", "{}", false},
      {"agency list empty, booking differs", markers_answer({"Neu"}, {}, {}, {}), false},
      {"all four equal", markers_answer({"Buchung"}, {"Sonnenschein"}, {"Flug", "Hotel"}, {"Rechnung"}), false},
      {"one string of nonTravel differs", markers_answer({"Buchung"}, {"Sonnenschein"}, {"Flug", "Hotel"}, {"Mahnung"}),
       true},
      {"same strings, other order", markers_answer({"Buchung"}, {"Sonnenschein"}, {"Hotel", "Flug"}, {"Rechnung"}),
       true},
      {"letter case counts", markers_answer({"buchung"}, {"Sonnenschein"}, {"Flug", "Hotel"}, {"Rechnung"}), true},
      {"a list grows", markers_answer({"Buchung"}, {"Sonnenschein", "Sonne"}, {"Flug", "Hotel"}, {"Rechnung"}), true},
      {"missing lists read as empty", R"({"markers":{"agency":["Sonnenschein"]}})", true},
  };
  for (const auto& c : cases) {
    Settings s = settings_with_markers();
    const StatusResponse answer = status_from(c.answer);
    const StatusChanges changes = apply_status_to_settings(s, answer);
    EXPECT_EQ(changes.markers, c.replaced) << c.name;
    // When nothing may change, the expected lists come from a fresh copy and not from s, which the
    // call has already had the chance to alter.
    const Markers expected = c.replaced ? answer.markers : settings_with_markers().markers;
    EXPECT_EQ(s.markers.booking, expected.booking) << c.name;
    EXPECT_EQ(s.markers.agency, expected.agency) << c.name;
    EXPECT_EQ(s.markers.travel, expected.travel) << c.name;
    EXPECT_EQ(s.markers.non_travel, expected.non_travel) << c.name;
  }
}

TEST(ApplyStatusToSettings, SizeLimitIsClampedToItsBounds) {
  struct Case {
    const char* answer;
    std::uint64_t after;
  };
  constexpr std::uint64_t kBefore = 5'000'000;
  // The bounds are 1,048,576 and 67,108,864 bytes, that is 1 MiB and 64 MiB. Zero does not mean
  // unlimited: it is raised to the lower bound like any other small value. A limit that is missing
  // or null changes nothing and leaves the 5,000,000 from before.
  const Case cases[] = {
      {R"({"limits":{"maxFileBytes":0}})", 1'048'576},
      {R"({"limits":{"maxFileBytes":1048575}})", 1'048'576},
      {R"({"limits":{"maxFileBytes":1048576}})", 1'048'576},
      {R"({"limits":{"maxFileBytes":20000000}})", 20'000'000},
      {R"({"limits":{"maxFileBytes":67108864}})", 67'108'864},
      {R"({"limits":{"maxFileBytes":67108865}})", 67'108'864},
      {R"({"limits":{"maxFileBytes":100000000}})", 67'108'864},
      {R"({"limits":{"maxFileBytes":18446744073709551615}})", 67'108'864},
      {R"({})", kBefore},
      {R"({"limits":{}})", kBefore},
      {R"({"limits":{"maxFileBytes":null}})", kBefore},
  };
  for (const auto& c : cases) {
    Settings s;
    s.max_file_bytes = kBefore;
    (void)apply_status_to_settings(s, status_from(c.answer));
    EXPECT_EQ(s.max_file_bytes, c.after) << c.answer;
  }
}

TEST(ApplyStatusToSettings, AgencyIsReplacedWholeAndTheDeviceKeepsItsId) {
  Settings s;
  s.agency = Agency{"Reisebüro Alt", "alt", "https://alt.example/logo.png", "info@alt.example"};
  s.device = Device{"dev-1", "Alter Name"};
  (void)apply_status_to_settings(s, status_from(R"({"agency":{"name":"Reisebüro Neu"},"device":{"name":"Empfang"}})"));
  ASSERT_TRUE(s.agency && s.device);
  EXPECT_EQ(s.agency->name, "Reisebüro Neu");
  // The new agency sent only a name, so slug, logo and address of the old one must go and not be
  // mixed with it.
  EXPECT_FALSE(s.agency->slug || s.agency->logo_url || s.agency->contact_email);
  // The answer carries only the device's name. The id has to survive from the settings, because
  // nothing in the answer could restore it.
  EXPECT_EQ(s.device->id, "dev-1");
  EXPECT_EQ(s.device->name, "Empfang");

  // Without a device before there is no id to keep.
  Settings fresh;
  (void)apply_status_to_settings(fresh, status_from(R"({"device":{"name":"Empfang"}})"));
  ASSERT_TRUE(fresh.device);
  EXPECT_FALSE(fresh.device->id);

  // What the answer leaves out stays.
  (void)apply_status_to_settings(s, status_from(R"({"agency":null})"));
  EXPECT_EQ(s.agency->name, "Reisebüro Neu");
  EXPECT_EQ(s.device->name, "Empfang");
}

TEST(ApplyStatusToSettings, AutomaticImportCountsAsChangedOnlyWhenItDiffers) {
  struct Case {
    const char* answer;
    bool after;
    bool changed;
  };
  // The setting starts as true in every row, so only false counts as a change. A missing or null
  // value keeps the setting and reports no change.
  const Case cases[] = {
      {R"({"autoImport":false})", false, true},
      {R"({"autoImport":true})", true, false},
      {R"({"autoImport":null})", true, false},
      {R"({})", true, false},
  };
  for (const auto& c : cases) {
    Settings s;
    s.auto_import = true;
    EXPECT_EQ(apply_status_to_settings(s, status_from(c.answer)).auto_import, c.changed) << c.answer;
    EXPECT_EQ(s.auto_import, c.after) << c.answer;
  }
}

// ---- applying an answer to the core ----

class ApplyStatus : public ::testing::Test {
 protected:
  // Pairs the core before each test. A test that needs the unpaired state removes the agency again
  // itself.
  void SetUp() override { f_.pair(); }
  Core& core() { return f_.core(); }
  void apply(const StatusResponse& status) { apply_status(core(), status, last_status_); }
  // Counts events since they were last cleared, so a test that checks several answers either
  // clears them in between or expects the running total.
  [[nodiscard]] std::size_t restarts() const { return f_.events.count("restart_folder_watch"); }

  CoreFixture f_;
  LastStatus last_status_;
};

TEST_F(ApplyStatus, SwitchOfAutomaticImportIsLoggedAndRestartsTheWatch) {
  LogCapture log;
  apply(status_from(R"({"autoImport":false})"));
  EXPECT_FALSE(core().store().lock()->settings.auto_import);
  const auto entries = log.entries();
  const auto line = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.message == "automatic import switched off by the agency";
  });
  // Must end the test when the line is missing, since the checks below read through the iterator.
  ASSERT_NE(line, entries.end());
  EXPECT_EQ(line->level, LogLevel::Info);
  EXPECT_EQ(line->target, log_target::kCore);
  EXPECT_EQ(restarts(), 1u);

  // The same value again: nothing to tell, nothing to restart.
  apply(status_from(R"({"autoImport":false})"));
  EXPECT_EQ(restarts(), 1u);
  // The log is compared with the copy taken after the first answer, so any further line from the
  // second one would show.
  EXPECT_EQ(log.entries().size(), entries.size());
}

// settings.json was lost at start: the token was kept, the agency is gone.
// The first answer that brings it back pairs the computer again, and what
// waited for that goes on: the queued documents and the watch.
TEST_F(ApplyStatus, AnAnswerThatPairsAgainWakesTheUploadWorkerAndRestartsTheWatch) {
  core().store().lock()->settings.agency.reset();
  ASSERT_FALSE(is_paired(core()));
  // Already online, so the answer changes the pairing but not the connection. The events are
  // cleared afterwards, which leaves the counts below to the answer alone.
  set_online(core(), true);
  f_.events.clear();
  LogCapture log;

  apply(status_from(R"({"agency":{"name":"Reisebüro Sonnenschein"},"autoImport":true})"));
  EXPECT_TRUE(is_paired(core()));
  EXPECT_EQ(f_.events.count("wake_upload_worker"), 1u);
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(log.contains(LogLevel::Info, "paired again with Reisebüro Sonnenschein"));

  // Paired already: the next answers wake nobody, whatever their agency.
  const std::pair<const char*, std::size_t> later[] = {
      {R"({"agency":{"name":"Reisebüro Sonnenschein"}})", 0u},
      {R"({"agency":{"name":"Reisebüro Neu"}})", 0u},
      {"{}", 0u},
  };
  for (const auto& [answer, wakes] : later) {
    // Cleared in every round, so each count belongs to a single answer.
    f_.events.clear();
    apply(status_from(answer));
    EXPECT_EQ(f_.events.count("wake_upload_worker"), wakes) << answer;
    EXPECT_EQ(restarts(), 0u) << answer;
  }

  // Paired again together with a switch of automatic import: one restart.
  core().store().lock()->settings.agency.reset();
  f_.events.clear();
  // The earlier answer left automatic import on, so false is a real switch here. Two reasons for a
  // restart coincide and must still give just one.
  apply(status_from(R"({"agency":{"name":"Reisebüro Sonnenschein"},"autoImport":false})"));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(f_.events.count("wake_upload_worker"), 1u);
}

TEST_F(ApplyStatus, NewKeywordListsForgetTheRecentlyRefusedFiles) {
  // Locks the list only for the length of the call, so it is free again when apply() needs it.
  const auto refused = [&] { return core().recently_refused().lock()->size(); };
  core().recently_refused().lock()->push_back(std::string(64, 'a'));

  apply(status_from(R"({"markers":{"booking":["Neu"]}})"));
  EXPECT_EQ(refused(), 1u) << "an empty agency list changes nothing";

  // This is the first answer with an agency keyword, so the keyword lists really change and the
  // remembered refusals are dropped. Files refused under the old keywords may pass under the new
  // ones and must be looked at again.
  apply(status_from(R"({"markers":{"agency":["Sonnenschein"]}})"));
  EXPECT_EQ(refused(), 0u);

  core().recently_refused().lock()->push_back(std::string(64, 'b'));
  apply(status_from(R"({"markers":{"agency":["Sonnenschein"]}})"));
  EXPECT_EQ(refused(), 1u) << "the same lists again";
}

TEST_F(ApplyStatus, WritesTheSettingsFileEvenForAnEmptyAnswer) {
  // Changed in memory only, as if an earlier write had failed.
  core().store().lock()->settings.paused = true;
  apply(status_from("{}"));
  // Reads the file and not the core's memory, where the flag would be true in any case.
  const std::string text = test::read_file(f_.sandbox.path() / "settings.json");
  EXPECT_NE(text.find("\"paused\": true"), std::string::npos) << text;
}

TEST_F(ApplyStatus, NewerVersionWakesTheUpdater) {
  struct Case {
    std::optional<std::string> latest;
    bool wakes;
  };
  // Only a readable version above the core's own wakes the updater. The core's own version, a
  // lower one, a word that is no version and a missing value do not.
  const Case cases[] = {
      {"99.0.0", true}, {core().version(), false}, {"0.0.1", false}, {"neueste", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    StatusResponse answer;
    answer.latest_version = c.latest;
    f_.events.clear();
    apply(answer);
    EXPECT_EQ(f_.events.count("wake_updater"), c.wakes ? 1u : 0u) << c.latest.value_or("(none)");
  }
}

TEST_F(ApplyStatus, AnAnswerMeansOnlineAndIsRememberedAsFresh) {
  set_online(core(), false);
  f_.clock.advance(5s);
  // set_online(false) may have reported a change of state itself. Clearing here makes sure that a
  // "state-changed" found below comes from the answer.
  f_.shell.clear_events();
  apply(status_from("{}"));
  EXPECT_TRUE(core().online().load());
  EXPECT_EQ(*last_status_.lock(), f_.clock.now());
  EXPECT_FALSE(f_.shell.events_named("state-changed").empty());
}

TEST(HeartbeatOnce, WithoutATokenStopsAtOnce) {
  CoreFixture f;
  set_online(f.core(), false);
  // The core is not paired and so has no token. The outcome must be Stop, and neither the online
  // flag nor the time of the last answer may move, since no answer came.
  LastStatus last_status;
  EXPECT_EQ(heartbeat_once(f.core(), last_status), HeartbeatOutcome::Stop);
  EXPECT_FALSE(f.core().online().load());
  EXPECT_FALSE(last_status.lock()->has_value());
}

// ---- the schedule ----

TEST(HeartbeatSchedule, BackoffTable) {
  // The wait starts at 30 s and doubles with each further failure, up to 300 s: four failures give
  // 30 * 8 = 240, and five would give 480 and are cut to 300. The rows for 64 and the largest
  // count make sure that the doubling cannot overflow into a short wait.
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 30},
      {1, 30},
      {2, 60},
      {3, 120},
      {4, 240},
      {5, 300},
      {6, 300},
      {9, 300},
      {10, 300},
      {64, 300},
      {std::numeric_limits<std::uint32_t>::max(), 300},
  };
  for (const auto& [n, seconds] : cases) EXPECT_EQ(backoff_after_failures(n), std::chrono::seconds(seconds)) << n;
}

// Runs the schedule as the loop would, but in one thread: each wait is
// spent by advancing the clock, and the rounds play `outcomes` in turn.
// Gives the clock's time, in seconds, of every request sent.
struct ScriptedLoop {
  FakeClock clock;
  HeartbeatSchedule schedule;
  // Online and paired from the start but without an answer yet, so the first pass has to send a
  // request.
  StatusFreshness status{.online = true, .last_status_at = std::nullopt, .paired = true};
  std::vector<long> sent_at;

  // Runs one step of the schedule. The callback is called only if the schedule decides to send, so
  // sent_at grows with real requests and `outcome` has no effect when a fresh answer makes one
  // unnecessary.
  HeartbeatWait pass(HeartbeatOutcome outcome) {
    return schedule.step(clock.now(), status, [&] {
      sent_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
      // A successful round records the time of its answer, as applying a real answer does. Without
      // it no later pass could be skipped as fresh.
      if (outcome == HeartbeatOutcome::Done) status.last_status_at = clock.now();
      return outcome;
    });
  }
  void run(const std::vector<HeartbeatOutcome>& outcomes) {
    for (HeartbeatOutcome outcome : outcomes) {
      const HeartbeatWait wait = pass(outcome);
      // An empty wait means waiting for a wake-up with no time limit, which cannot be played by
      // advancing the clock. Scripts with Stop therefore call pass() directly.
      ASSERT_TRUE(wait.has_value());
      clock.advance(*wait);
    }
  }
};

TEST(HeartbeatSchedule, WaitsAfterFailuresAndAfterSuccessOnTheClock) {
  using O = HeartbeatOutcome;
  ScriptedLoop loop;
  loop.run({O::Failed, O::Failed, O::Failed, O::Failed, O::Failed, O::Failed, O::Done, O::Failed, O::Done});
  // Gaps: 30, 60, 120, 240, 300, 300, then 1,800 after the success, and the
  // count begins anew: 30 after the next failure.
  EXPECT_EQ(loop.sent_at, (std::vector<long>{0, 30, 90, 210, 450, 750, 1050, 2850, 2880}));
  EXPECT_EQ(loop.schedule.failures(), 0u);
}

TEST(HeartbeatSchedule, StopWaitsForAWakeUpAndKeepsTheCount) {
  using O = HeartbeatOutcome;
  ScriptedLoop loop;
  loop.status.online = false;
  loop.run({O::Failed, O::Failed});
  // Stop gives no wait at all and neither adds to the failures nor clears them. The next failure
  // is therefore the third and waits 120 s, not 30.
  EXPECT_EQ(loop.pass(O::Stop), std::nullopt);
  EXPECT_EQ(loop.schedule.failures(), 2u);
  EXPECT_EQ(loop.pass(O::Failed), 120s);
}

TEST(HeartbeatSchedule, FreshAnswerSkipsTheRequest) {
  using O = HeartbeatOutcome;
  ScriptedLoop loop;
  EXPECT_EQ(loop.pass(O::Done), 1800s);
  ASSERT_EQ(loop.sent_at.size(), 1u);

  // Woken 30 s later, online and paired: nothing sent, a new full wait.
  loop.clock.advance(30s);
  // The outcome Failed is never used here: the answer from time 0 is only 30 s old, so the
  // callback is not run.
  EXPECT_EQ(loop.pass(O::Failed), 1800s);
  EXPECT_EQ(loop.sent_at.size(), 1u);

  // Offline, or no longer paired, the same answer is not good enough.
  loop.status.online = false;
  EXPECT_EQ(loop.pass(O::Failed), 30s);
  loop.status.online = true;
  loop.status.paired = false;
  // The second failure in a row, after the offline one, hence 60 s. The clock has not moved since,
  // so the answer is still 30 s old and it is only the missing pairing that makes the schedule
  // send.
  EXPECT_EQ(loop.pass(O::Failed), 60s);
  EXPECT_EQ(loop.sent_at.size(), 3u);

  // A fresh answer also ends the count of failures.
  loop.status.paired = true;
  EXPECT_EQ(loop.pass(O::Failed), 1800s);
  EXPECT_EQ(loop.schedule.failures(), 0u);
}

TEST(StatusIsFresh, AgeInWholeSeconds) {
  FakeClock clock;
  const StatusFreshness status{.online = true, .last_status_at = clock.now(), .paired = true};
  // An answer is fresh for less than 60 s: 59,999 ms still count as 59 whole seconds, and 60 s are
  // too old.
  const std::pair<Millis, bool> cases[] = {
      {0ms, true}, {30s, true}, {59'999ms, true}, {60s, false}, {3600s, false},
  };
  Millis passed{0};
  for (const auto& [age, fresh] : cases) {
    // The ages in the table are counted from the answer, but the clock only moves forward, so each
    // row adds the difference to the one before. The rows have to stay in rising order.
    clock.advance(age - passed);
    passed = age;
    EXPECT_EQ(status_is_fresh(status, clock.now()), fresh) << age.count() << " ms";
  }
  EXPECT_FALSE(
      status_is_fresh(StatusFreshness{.online = true, .last_status_at = std::nullopt, .paired = true}, clock.now()));
}

// The loop itself, on a thread of its own: it only carries out what the
// schedule decided, against its wake-up signal and the fake clock.
TEST(RunHeartbeat, WaitsOnTheClockAndWakesEarlyWhenSignalled) {
  CoreFixture f;
  Core& core = f.core();
  WakeSignal wake(f.clock);
  // Stays empty throughout, because the scripted rounds apply no answer. The early wake-up below
  // therefore leads to a new round and is not skipped as fresh.
  LastStatus last_status;
  Channel<Instant> rounds(f.clock);
  std::vector<HeartbeatOutcome> outcomes = {HeartbeatOutcome::Failed, HeartbeatOutcome::Done, HeartbeatOutcome::Stop};
  std::size_t next = 0;
  std::thread loop([&] {
    run_heartbeat(core, wake, last_status, [&] {
      (void)rounds.send(f.clock.now());
      // Once the list is used up its last entry, Stop, is repeated, so an extra round cannot read
      // past the end. Only the loop's thread touches `next`.
      return outcomes.at(std::min(next++, outcomes.size() - 1));
    });
  });

  EXPECT_EQ(rounds.recv(), Instant{});  // at once
  // The loop must already be waiting before the clock moves, or its wait would be counted from the
  // later time and the 30 s would not end it.
  f.clock.wait_for_sleepers(1);
  // 29 s leave the wait one second short, and the next step completes it.
  f.clock.advance(29s);
  f.clock.advance(1s);
  EXPECT_EQ(rounds.recv(), Instant{30s});  // the back-off of one failure

  f.clock.wait_for_sleepers(1);  // in the 1,800 s wait after Done
  wake.notify();
  EXPECT_EQ(rounds.recv(), Instant{30s});  // woken, not timed out

  // After Stop the loop waits with no time limit, so closing the signal is what ends it. This has
  // to come before join(), which would otherwise never return, and a thread not joined would end
  // the whole program when destroyed.
  wake.close();
  loop.join();
}

}  // namespace
}  // namespace tessaro
