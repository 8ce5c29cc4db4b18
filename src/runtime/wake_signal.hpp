// WakeSignal: how a long-running duty (upload worker, heartbeat, container
// watch, dock watch, update scheduler, housekeeping, settle loop) sleeps
// until it is either told to look again or its interval has passed.
//
// The signal keeps exactly one pending wake-up: it is a flag, not a counter.
// Five notify() calls before the duty next waits wake it once; the duty then
// looks at everything that changed, so nothing is lost by folding them.
//
// Waits go through the injected Clock, so a FakeClock drives them in tests.
#pragma once

#include <condition_variable>
#include <mutex>

#include "runtime/clock.hpp"

namespace tessaro {

class WakeSignal {
 public:
  // `clock` must outlive the signal.
  explicit WakeSignal(Clock& clock);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  WakeSignal(WakeSignal&&) = delete;
  WakeSignal& operator=(WakeSignal&&) = delete;
  ~WakeSignal() = default;

  // Any thread. Sets the pending wake-up (already set: no change) and wakes
  // a waiter. Never blocks beyond the signal's own short lock.
  void notify();

  // Waits until a wake-up is pending or `timeout` passes on the clock.
  // True: woken; the pending wake-up is consumed. False: the timeout passed.
  // A wake-up that came before the call is kept and answers at once. A
  // timeout of zero or less only looks (and consumes) without waiting.
  // Once the signal is closed every wait answers true at once; the duty
  // tells a close from a wake-up by is_closed().
  // Meant for the one thread of a duty; with several waiters one wake-up
  // wakes one of them.
  bool wait_for(Millis timeout);
  // The same, until `deadline` on the clock: a duty that waits for a fixed
  // moment does not move it later by the time between reading the clock
  // and starting to wait.
  bool wait_until(Instant deadline);

  // Any thread. For shutdown: every current and later wait returns at once.
  // Cannot be undone.
  void close();

  [[nodiscard]] bool is_closed() const;

 private:
  Clock& clock_;
  // m_ protects pending_ and closed_; cv_ is notified while m_ is held so a
  // FakeClock or a waiter never sees a condition variable that has gone.
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace tessaro
