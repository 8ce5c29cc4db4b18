/*
 * Checks the core's start-up, its online switch, the loss of a pairing and its behaviour under
 * several threads. Each test prepares a CoreFixture, calls functions that act on its core, and
 * looks at the results in the store, the sandbox's files, the counted events or the log. Files
 * meant for the start-up are written before the first core() call, since the core reads them as it
 * is created.
 */
#include "core/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/snapshot.hpp"
#include "portal/heartbeat.hpp"
#include "shell/tray/tray_publisher.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::CoreFixture;

constexpr const char* kPairedSettings =
    R"({"agency":{"name":"Reisebüro Sonnenschein"},"watchFolders":["/data/scans"]})";

TEST(CreateCore, TokenRules) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings.json
    const char* token;     // nullptr: no token file
    bool paired;
    bool file_stays;
  };
  const Case cases[] = {
      {"token and agency", kPairedSettings, "  tok-1\n", true, true},
      {"only white space", kPairedSettings, " \n\t ", false, true},
      {"token without agency", "{}", "tok-1", false, false},
      {"token and no settings.json", nullptr, "tok-1", false, false},
      // A damaged settings.json lost the agency, not the pairing: the token
      // stays until the portal answers.
      {"token and damaged settings", R"({"agency":{"name":"Reise)", "tok-1", false, true},
      {"token and empty settings", "", "tok-1", false, true},
      {"not UTF-8", kPairedSettings, "tok\xFF", false, true},
      {"no token", kPairedSettings, nullptr, false, false},
  };
  for (const auto& c : cases) {
    CoreFixture f;
    if (c.settings) f.write_settings(c.settings);
    if (c.token) f.write_token(c.token);
    Core& core = f.core();
    EXPECT_EQ(is_paired(core), c.paired) << c.name;
    EXPECT_EQ(fs::exists(f.sandbox.path() / "device-token"), c.file_stays) << c.name;
    if (c.paired) {
      EXPECT_EQ(device_token(core), std::optional<std::string>("tok-1")) << c.name;
    }
  }
}

// The token is held in memory although is_paired says no, because the agency is still unknown.
// Supplying the agency through apply_status is enough; the token is not given again.
TEST(CreateCore, AfterDamagedSettingsTheFirstStatusAnswerPairsAgain) {
  CoreFixture f;
  f.write_settings(R"({"agency":)");
  f.write_token("tok-1");
  Core& core = f.core();
  EXPECT_FALSE(is_paired(core));
  EXPECT_EQ(device_token(core), std::optional<std::string>("tok-1"));
  EXPECT_TRUE(fs::exists(f.sandbox.path() / "settings.json.bad"));

  // The heartbeat asks with the kept token; the answer names the agency.
  StatusResponse status;
  status.agency = Agency{"Reisebüro Sonnenschein", std::nullopt, std::nullopt, std::nullopt};
  LastStatus last;
  apply_status(core, status, last);
  EXPECT_TRUE(is_paired(core));
}

// Without settings there are no watched folders, so the list of statuses is empty. The core begins
// as online, and the SetOnline tests build on that.
TEST(CreateCore, FirstStartHasOneEmptyScanSlotPerSource) {
  CoreFixture f;
  EXPECT_TRUE(source_statuses(f.core()).empty());
  EXPECT_TRUE(f.core().online().load());
}

// For a paired computer an absent `onboarded` counts as finished; an explicit false keeps it in
// the setup. Without a pairing, neither absent nor true is enough.
TEST(IsSetupFinished, Table) {
  struct Case {
    bool paired;
    std::optional<bool> onboarded;
    bool finished;
  };
  const Case cases[] = {
      {true, std::nullopt, true},   {true, true, true},   {true, false, false},
      {false, std::nullopt, false}, {false, true, false},
  };
  for (const auto& c : cases) {
    CoreFixture f;
    if (c.paired) f.pair();
    f.core().store().lock()->settings.onboarded = c.onboarded;
    EXPECT_EQ(is_setup_finished(f.core()), c.finished) << c.paired << " " << c.onboarded.value_or(false);
  }
}

TEST(SetOnline, SameValueDoesNothing) {
  CoreFixture f;
  LogCapture log;
  set_online(f.core(), true);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(f.shell.events().empty());
  EXPECT_EQ(f.events.count("wake_heartbeat"), 0u);
}

TEST(SetOnline, GoingOfflineWakesTheHeartbeatAndPublishes) {
  CoreFixture f;
  LogCapture log;
  set_online(f.core(), false);
  EXPECT_TRUE(log.contains(LogLevel::Info, "server unreachable"));
  EXPECT_EQ(f.events.count("wake_heartbeat"), 1u);
  // No posted work is run first, so the event has to be sent within the set_online call itself.
  ASSERT_EQ(f.shell.events_named("state-changed").size(), 1u);
  EXPECT_NE(f.shell.events_named("state-changed")[0].payload.find("\"online\":false"), std::string::npos);
}

// Which items become due is the upload worker's decision (it knows which
// ones waited for the connection); the switch only wakes it.
TEST(SetOnline, ComingBackWakesTheWorkerAndLeavesTheSchedule) {
  CoreFixture f;
  Core& core = f.core();
  {
    auto store = core.store().lock();
    for (int i = 0; i < 3; ++i) {
      QueueItem q;
      q.id = "q" + std::to_string(i);
      q.sha256 = "s";
      q.file = "f.pdf";
      q.next_attempt_at = 9'999'999'999'999;
      store->queue.push_back(q);
    }
  }
  // The core has to go offline first: from its initial online state, set_online(core, true) would
  // be no change and would wake nothing.
  set_online(core, false);
  LogCapture log;
  set_online(core, true);
  EXPECT_TRUE(log.contains(LogLevel::Info, "server reachable again"));
  for (const auto& q : core.store().lock()->queue) EXPECT_EQ(q.next_attempt_at, 9'999'999'999'999);
  EXPECT_EQ(f.events.count("wake_upload_worker"), 1u);
  EXPECT_EQ(f.events.count("wake_updater"), 1u);
}

TEST(TokenRejected, ActsOnceAndOnlyForTheTokenHeldNow) {
  CoreFixture f;
  f.pair("new-token");

  LogCapture log;
  token_rejected(f.core(), "old-token");  // a late answer under an older pairing
  EXPECT_TRUE(is_paired(f.core()));
  EXPECT_FALSE(log.contains(LogLevel::Warn, "token rejected"));

  token_rejected(f.core(), "new-token");
  EXPECT_FALSE(is_paired(f.core()));
  EXPECT_TRUE(log.contains(LogLevel::Warn, "token rejected by the server, back to setup"));
  // The call before dropped the token, so this repeat no longer matches one that is held. The
  // count below covers all three calls: one window request.
  token_rejected(f.core(), "new-token");
  EXPECT_EQ(f.events.count("show_main_window"), 1u);
}

TEST(ResetToSetup, ForgetsThePairingAndKeepsTheOfficesChoices) {
  CoreFixture f;
  f.write_settings(kPairedSettings);
  f.write_token("tok-1");
  const auto outbox_file = f.sandbox.file("outbox/abc.pdf", "%PDF-1.4");
  Core& core = f.core();
  {
    auto store = core.store().lock();
    QueueItem q;
    q.id = "q1";
    q.sha256 = "abc";
    q.file = "abc.pdf";
    store->queue.push_back(q);
    remember_seen(*store, "abc");
    store->activity.push_back(
        ActivityItem{"a1", "2026-01-01T00:00:00Z", "x.pdf", ActivityStatus::Created, "m", {}, {}});
    // The two marker lists fare differently: the agency's go with the pairing, those for travel
    // stay.
    store->settings.markers.agency = {"sonnenschein"};
    store->settings.markers.travel = {"flug"};
    store->settings.onboarded = true;
    store->settings.paused = true;
  }
  core.new_trips().lock()->push_back(ActivityItem{});
  core.recently_refused().lock()->push_back("k");

  reset_to_setup(core);

  EXPECT_FALSE(is_paired(core));
  EXPECT_FALSE(fs::exists(f.sandbox.path() / "device-token"));
  EXPECT_FALSE(fs::exists(outbox_file));
  for (const char* name : {"queue.json", "seen.json", "activity.json", "skipped.json"}) {
    // The lists are saved as empty arrays; their files are not deleted.
    EXPECT_EQ(test::read_file(f.sandbox.path() / name), "[]") << name;
  }
  const std::string settings = test::read_file(f.sandbox.path() / "settings.json");
  EXPECT_NE(settings.find("\"agency\": null"), std::string::npos);
  EXPECT_NE(settings.find("/data/scans"), std::string::npos);
  EXPECT_NE(settings.find("flug"), std::string::npos);
  // The search is case-sensitive: it looks for the lower-case marker, not for the agency's name,
  // which the null above covers.
  EXPECT_EQ(settings.find("sonnenschein"), std::string::npos);
  {
    auto store = core.store().lock();
    // Explicitly false, not absent: an absent value would count as a finished setup as soon as the
    // computer is paired again.
    EXPECT_EQ(store->settings.onboarded, std::optional<bool>(false));
    EXPECT_FALSE(store->settings.paused);
    EXPECT_TRUE(store->seen_set.empty());
  }
  EXPECT_TRUE(core.new_trips().lock()->empty());
  EXPECT_TRUE(core.recently_refused().lock()->empty());
  EXPECT_EQ(f.events.count("clear_trip"), 1u);
  EXPECT_EQ(f.shell.events_named("state-changed").size(), 1u);
}

// Publishing, the online switch and the lists from several threads at once;
// the sanitizer builds run this too.
TEST(CoreConcurrency, EmitOnlineAndActivityFromManyThreads) {
  CoreFixture f;
  f.pair();
  Core& core = f.core();
  // The tray models go to a tray publisher, as in the program.
  TrayPublisher tray(f.shell);
  f.events.on_refresh_tray = [&tray](const TrayModel& model) { tray.publish(model); };
  std::vector<std::thread> threads;
  // 4 threads with 25 rounds each record 100 items under distinct ids, so the size check below
  // needs a cap of at most 100.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&core, t] {
      for (int i = 0; i < 25; ++i) {
        ActivityItem item;
        item.id = "t" + std::to_string(t) + "-" + std::to_string(i);
        item.at = "2026-01-01T00:00:00Z";
        item.file_name = "x.pdf";
        item.status = ActivityStatus::Queued;
        record_activity(core.store(), core.shell(), item);
        set_online(core, (i % 2) == 0);
        emit_state(core);
      }
    });
  }
  // The threads must be done before the callback is cleared, since their emit_state calls lead to
  // it.
  for (auto& th : threads) th.join();
  f.events.on_refresh_tray = {};  // `tray` goes before the core
  EXPECT_EQ(core.store().lock()->activity.size(), kActivityCap);
  // Nothing ran the posted work until here, so the refreshes had to merge in the publisher.
  EXPECT_EQ(f.shell.run_posted(), 1);  // however many emits, one tray refresh
}

}  // namespace
}  // namespace tessaro
