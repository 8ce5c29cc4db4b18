/*
 * Runs a loop that waits on the stop signal with a timeout, asks the ticker what is due and does
 * it on the same thread.
 */
#include "shell/housekeeping.hpp"

#include "core/core.hpp"
#include "core/source_scan.hpp"

namespace tessaro {

HousekeepingStep HousekeepingTicker::tick(bool main_window_exists) {
  ++ticks_;
  HousekeepingStep step;
  // Ticks 5, 10 and 15 qualify; without a main window at tick 5 the refresh is skipped, not
  // deferred, until tick 10.
  step.refresh_sources = ticks_ % 5 == 0 && main_window_exists;
  return step;
}

void periodic_task(Core& core) {
  refresh_sources(core, true);
  HousekeepingTicker ticker;
  while (true) {
    // Nothing sends this signal but the stop: the tick runs on its timer.
    (void)core.stop_housekeeping.wait_for(kHousekeepingTick);
    if (core.stop_housekeeping.is_closed()) return;
    const HousekeepingStep step = ticker.tick(core.app.window_exists(kMainWindow));
    if (step.recheck_folders && core.hooks.recheck_folders) core.hooks.recheck_folders(core);
    if (step.refresh_sources) refresh_sources(core, true);
  }
}

}  // namespace tessaro
