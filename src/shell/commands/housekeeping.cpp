/*
 * Runs a thread that scans the sources once, then works on a timer until its stop signal is
 * closed.
 */
#include "shell/commands/housekeeping.hpp"

#include "core/core.hpp"
#include "core/source_scan.hpp"

namespace tessaro {

HousekeepingStep HousekeepingTicker::tick(bool main_window_exists) {
  ++ticks_;
  HousekeepingStep step;
  // The count goes on without a window, so a refresh missed at tick 5 is not made up for when the
  // window returns: the next chance is tick 10.
  step.refresh_sources = ticks_ % 5 == 0 && main_window_exists;
  return step;
}

void periodic_task(Core& core, WakeSignal& stop) {
  refresh_sources(core, true);
  HousekeepingTicker ticker;
  while (true) {
    // Nothing sends this signal but the stop: the tick runs on its timer.
    (void)stop.wait_for(kHousekeepingTick);
    if (stop.is_closed()) return;
    const HousekeepingStep step = ticker.tick(core.shell().window_exists(kMainWindow));
    if (step.recheck_folders) core.events().recheck_folders();
    if (step.refresh_sources) refresh_sources(core, true);
  }
}

Housekeeping::Housekeeping(Core& core) : core_(core), stop_(core.clock()) {}

Housekeeping::~Housekeeping() { stop(); }

void Housekeeping::start() {
  thread_ = std::thread([this] { periodic_task(core_, stop_); });
}

void Housekeeping::close() { stop_.close(); }

void Housekeeping::stop() {
  stop_.close();
  // False if start() never ran or the thread was joined already, so the destructor may follow an
  // explicit stop().
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro
