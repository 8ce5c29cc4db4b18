// The 60-second housekeeping tick: re-checks the watched folders and, every
// fifth tick while the main window exists, refreshes the source scan.
#pragma once

#include <cstdint>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/wake_signal.hpp"

namespace tessaro {

class Core;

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

// The loop of the housekeeping thread: a forced source scan at once, then
// a tick every kHousekeepingTick. Returns only when `stop` is closed (the
// program stopping).
void periodic_task(Core& core, WakeSignal& stop);

// The housekeeping duty: its thread and the signal that stops it.
class Housekeeping {
 public:
  explicit Housekeeping(Core& core);
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;
  // stop().
  ~Housekeeping();

  void start();
  // Any thread: closes the stop signal without waiting, so the loop ends at its
  // next look; the shutdown closes every duty this way before it joins any.
  void close();
  // Ends the loop and joins its thread (a source scan under way finishes
  // first). Idempotent.
  void stop();

 private:
  Core& core_;
  WakeSignal stop_;
  std::thread thread_;
};

}  // namespace tessaro
