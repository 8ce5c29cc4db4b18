// The dock watch: keeps the dock in line with the order the booking
// program shows. Each round it asks the window reader for the shown order:
//
//   a hand-over runs               the round is skipped; the order stays
//   the list is open, order shown  nothing changes: the office works in it
//   the list is closed, order      it becomes the dock's order; the window is
//     shown                        placed (it follows the booking program's
//                                  window) and the page told when it changed
//   no order shown                 the dock forgets its order and the page is
//                                  told; the list closes, and the window
//                                  hides, unless a result or a failure shows
//
// Rounds come every 1.5 s, and 350 ms after a wake-up (dock_close, the end
// of a hand-over). DockWatch keeps the decisions; DockWatchDuty drives it
// on a thread of its own. Where the booking program's window cannot be read
// (Linux) the duty ends at once: no thread, no wake-ups.
//
//   DockWatch watch(core, core.clock().now());
//   Instant next = watch.step(core.clock().now());
#pragma once

#include <thread>

#include "runtime/clock.hpp"

namespace tessaro {

class Core;
class DockSlot;

inline constexpr Millis kDockWatchPeriod{1'500};
inline constexpr Millis kDockWatchWakeDelay{350};

class DockWatch {
 public:
  // The first round is due at `start`.
  DockWatch(Core& core, DockSlot& dock, Instant start);
  DockWatch(const DockWatch&) = delete;
  DockWatch& operator=(const DockWatch&) = delete;

  // Runs a round when one is due at `now`; returns when the next is due.
  // The reader is asked without a lock held.
  Instant step(Instant now);
  // The wake-up fired at `now`: the next round comes 350 ms later (or
  // sooner, when one was due sooner anyway).
  void woken(Instant now);

  [[nodiscard]] Instant next_round_at() const { return next_round_at_; }

 private:
  void round();

  Core& core_;
  DockSlot& dock_;
  Instant next_round_at_;
};

// The dock watch on a thread of its own, from start() to stop() (or the
// destructor). The core and the dock's state (which the composition root
// owns and hands to the dock's commands as well) outlive it.
class DockWatchDuty {
 public:
  DockWatchDuty(Core& core, DockSlot& dock) : core_(core), dock_(dock) {}
  DockWatchDuty(const DockWatchDuty&) = delete;
  DockWatchDuty& operator=(const DockWatchDuty&) = delete;
  ~DockWatchDuty() { stop(); }

  // Starts the thread, unless the dock's reader cannot read
  // the booking program's window at all: then the watch has ended already.
  // False only when no thread could be started.
  [[nodiscard]] bool start();
  // Closes the dock watch's wake-up signal and joins the thread. Idempotent.
  void stop();
  [[nodiscard]] bool running() const { return thread_.joinable(); }

 private:
  Core& core_;
  DockSlot& dock_;
  std::thread thread_;
};

}  // namespace tessaro
