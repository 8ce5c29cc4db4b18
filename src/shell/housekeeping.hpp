// The 60-second housekeeping tick: re-checks the watched folders and, every
// fifth tick while the main window exists, refreshes the source scan.
#pragma once

#include <cstdint>

#include "runtime/clock.hpp"

namespace tessaro {

struct Core;

inline constexpr Millis kHousekeepingTick{60'000};

// What one tick does; the counting is kept apart from the loop so it can be
// driven without threads.
struct HousekeepingStep {
  bool recheck_folders = true;
  bool refresh_sources = false;
};

class HousekeepingTicker {
 public:
  // The next tick, given whether the window "main" exists now.
  [[nodiscard]] HousekeepingStep tick(bool main_window_exists);

 private:
  std::uint64_t ticks_ = 0;
};

// Task body on the core's task pool; returns only when the core's
// housekeeping signal is closed (the program stopping).
void periodic_task(Core& core);

}  // namespace tessaro
