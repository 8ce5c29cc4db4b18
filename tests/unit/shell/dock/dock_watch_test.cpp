/*
 * Checks how the dock follows the booking program's window. DockWatch is a step machine without a
 * thread: step() takes the time, reads the window if a round is due, updates the dock's shared
 * state and returns when the next round is due. DockWatchDuty runs it on a thread that sleeps on
 * the test clock. Most rules are tested through step() with the clock moved by hand; the thread
 * tests cover starting, sleeping and stopping.
 */
#include "shell/dock/dock_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/dock_fixture.hpp"

namespace tessaro {
namespace {

using test::DockFixture;
using test::shown_order;

// One round of the watch after the booking program's window changed (or
// not), and what the dock made of it.
struct Round {
  const char* what;
  std::optional<ShownVorgang> window;  // what the reader reports
  std::string auftrag;                 // the dock's order afterwards ("" none)
  // This and the two counts below are differences within one round, not running totals.
  int events;                          // "dock" sent this round
  int placements;                      // the window placed this round
  int hides;                           // the window hidden this round
};

// The rows are one story and depend on their order, since each round starts from the state the
// last one left. An event goes out when the order or its documents change; a placement is made in
// any round that finds an order. Hiding happens once, when the order goes, and not again while it
// stays away.
TEST(DockWatch, AnOrderAppearsChangesAndDisappears) {
  DockFixture dock;
  DockWatch watch(dock.core(), *dock.slot, dock.fx.clock.now());
  ShownVorgang moved = shown_order("4711", {"Rechnung 4711"}, 0x99);
  const std::vector<Round> rounds = {
      {"no window yet", std::nullopt, "", 0, 0, 0},
      {"an order appears", shown_order("4711", {"Rechnung 4711"}), "4711", 1, 1, 0},
      {"the same order: the window follows, the page is not told", shown_order("4711", {"Rechnung 4711"}), "4711", 0, 1,
       0},
      {"the window moved", moved, "4711", 0, 1, 0},
      {"a document more", shown_order("4711", {"Rechnung 4711", "Voucher 4711"}), "4711", 1, 1, 0},
      {"another order", shown_order("4712", {"Hotel 4712"}), "4712", 1, 1, 0},
      {"the order window closed", std::nullopt, "", 1, 0, 1},
      {"still closed", std::nullopt, "", 0, 0, 0},
  };
  for (const Round& r : rounds) {
    dock.reader->show(r.window);
    const std::size_t events = dock.dock_events().size();
    const std::size_t placements = dock.reader->placements().size();
    // Counted before the step and compared after the posted work, because placing and hiding
    // happen there and not in step() itself.
    const std::size_t hides = dock.host.hidden.size();
    (void)watch.step(dock.fx.clock.now());
    (void)dock.fx.shell.run_posted();
    const DockState state = dock.state();
    EXPECT_EQ(state.shown ? state.shown->auftrag : "", r.auftrag) << r.what;
    EXPECT_EQ(dock.dock_events().size() - events, static_cast<std::size_t>(r.events)) << r.what;
    EXPECT_EQ(dock.reader->placements().size() - placements, static_cast<std::size_t>(r.placements)) << r.what;
    EXPECT_EQ(dock.host.hidden.size() - hides, static_cast<std::size_t>(r.hides)) << r.what;
    // Nobody opened the list, so the window is placed in its closed form.
    if (r.placements > 0) {
      EXPECT_FALSE(dock.reader->placements().back().open) << r.what;
    }
    // Without a full period between the steps the next round would not be due and the reader would
    // not be asked.
    dock.fx.clock.advance(kDockWatchPeriod);
  }
  // Index 2 is the third placement: the round with no window made none, so the fourth row made it.
  EXPECT_EQ(dock.reader->placements()[2].window, 0x99u) << "placed on the moved window";
}

TEST(DockWatch, AnOpenListStaysAndAResultOutlivesItsOrder) {
  DockFixture dock;
  DockWatch watch(dock.core(), *dock.slot, dock.fx.clock.now());
  dock.reader->show(shown_order("4711", {"Rechnung 4711"}));
  (void)watch.step(dock.fx.clock.now());
  (void)dock.call("dock_open");
  dock.fx.clock.advance(kDockWatchPeriod);

  // The reader reports another order while the list is open; the state must keep 4711, or the
  // documents would change under the user's hands.
  dock.reader->show(shown_order("4712", {"Hotel 4712"}));
  (void)watch.step(dock.fx.clock.now());
  EXPECT_EQ(dock.state().shown->auftrag, "4711") << "the office works in the open list";
  dock.fx.clock.advance(kDockWatchPeriod);

  dock.slot->lock()->result = DockResult{ActivityStatus::Created, std::nullopt, std::nullopt, "ok", 1};
  dock.reader->show(std::nullopt);
  (void)dock.fx.shell.run_posted();
  // Taken after the queue has been drained, so that work left from the earlier steps is not
  // counted against this round.
  const std::size_t hides = dock.host.hidden.size();
  (void)watch.step(dock.fx.clock.now());
  (void)dock.fx.shell.run_posted();
  EXPECT_EQ(dock.state().shown, std::nullopt);
  EXPECT_TRUE(dock.state().open) << "the result stays in view";
  EXPECT_EQ(dock.host.hidden.size(), hides);

  // Without a result the list closes with its order.
  dock.slot->lock()->result.reset();
  // Puts the order back into the state alone; the reader still reports no window, so the next
  // round sees the order vanish while the list is open.
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  dock.fx.clock.advance(kDockWatchPeriod);
  (void)watch.step(dock.fx.clock.now());
  EXPECT_FALSE(dock.state().open);
  EXPECT_EQ(dock.state().shown, std::nullopt);
}

TEST(DockWatch, SkipsItsRoundsWhileAHandOverRuns) {
  DockFixture dock;
  DockWatch watch(dock.core(), *dock.slot, dock.fx.clock.now());
  dock.show(shown_order("4711", {"Rechnung 4711"}));
  dock.slot->lock()->phase = DockPhase::Collecting;
  // The reader has lost the order, so a round that did read would clear it. The first round is due
  // at once, which makes zero reads proof of the skip.
  dock.reader->show(std::nullopt);
  (void)watch.step(dock.fx.clock.now());
  EXPECT_EQ(dock.reader->reads(), 0);
  EXPECT_EQ(dock.state().shown->auftrag, "4711");
}

// A wake-up brings the next round forward to 350 ms after it: 200 + 350 = 550. A second one at 400
// would give 750, but the earlier time stands, so frequent wake-ups cannot starve the watch.
TEST(DockWatch, RoundsComeEveryPeriodAndSoonAfterAWakeUp) {
  DockFixture dock;
  const Instant start = dock.fx.clock.now();
  DockWatch watch(dock.core(), *dock.slot, start);
  EXPECT_EQ(watch.step(start), start + kDockWatchPeriod);
  EXPECT_EQ(dock.reader->reads(), 1);
  EXPECT_EQ(watch.step(start + Millis{1'000}), start + kDockWatchPeriod) << "not due yet";
  EXPECT_EQ(dock.reader->reads(), 1);
  watch.woken(start + Millis{200});
  EXPECT_EQ(watch.next_round_at(), start + Millis{550});
  watch.woken(start + Millis{400});
  EXPECT_EQ(watch.next_round_at(), start + Millis{550}) << "a second wake-up does not put it off";
}

TEST(DockWatchDuty, EndsAtOnceWhereTheWindowCannotBeRead) {
  DockFixture dock(nullptr);
  DockWatchDuty duty(dock.core(), *dock.slot);
  // Starting reports success although no thread remains: having nothing to read is not a failure
  // to start.
  ASSERT_TRUE(duty.start());
  EXPECT_FALSE(duty.running());
  EXPECT_EQ(dock.fx.clock.sleepers(), 0);
  dock_close(dock.core(), *dock.slot);
  EXPECT_EQ(dock.fx.clock.sleepers(), 0) << "nobody waits for a wake-up";
}

TEST(DockWatchDuty, RunsOnItsThreadUntilStopped) {
  DockFixture dock;
  dock.reader->show(shown_order("4711", {"Rechnung 4711"}));
  // Threads of the core's pools may wait on the clock as well.
  const int others = dock.fx.clock.sleepers();
  DockWatchDuty duty(dock.core(), *dock.slot);
  ASSERT_TRUE(duty.start());
  EXPECT_TRUE(duty.running());
  // One sleeper more than before means the duty's thread has finished its first round and waits on
  // the clock, so the reads can be counted without a race.
  dock.fx.clock.wait_for_sleepers(others + 1);
  EXPECT_EQ(dock.reader->reads(), 1);
  EXPECT_EQ(dock.state().shown->auftrag, "4711");

  // The next round comes with the clock. (How soon after a wake-up is the
  // step machine's rule, tested above without a thread.)
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The test clock moves in steps of 50 ms until the second round comes. The limit of 20 seconds
  // is real time, so a watch that stands still fails the check below instead of hanging the test.
  while (dock.reader->reads() < 2 && std::chrono::steady_clock::now() < give_up) {
    dock.fx.clock.wait_for_sleepers(others + 1);
    dock.fx.clock.advance(Millis{50});
    std::this_thread::yield();
  }
  EXPECT_GE(dock.reader->reads(), 2);
  duty.stop();
  EXPECT_FALSE(duty.running());
}

}  // namespace
}  // namespace tessaro
