#include "runtime/wake_signal.hpp"

#include <algorithm>

namespace tessaro {
namespace {

// A timeout of "forever" (Millis::max()) must not overflow the deadline:
// the condition variable converts it to nanoseconds. Fifty years is as
// good as forever for a duty.
constexpr Millis kLongestWait = std::chrono::hours(24 * 365 * 50);

}  // namespace

WakeSignal::WakeSignal(Clock& clock) : clock_(clock) {}

void WakeSignal::notify() {
  std::lock_guard lock(m_);
  pending_ = true;
  cv_.notify_all();
}

bool WakeSignal::wait_for(Millis timeout) {
  std::unique_lock lock(m_);
  if (closed_) return true;
  if (pending_ || timeout <= Millis::zero()) {
    const bool woken = pending_;
    pending_ = false;
    return woken;
  }
  const bool woken =
      clock_.wait_for(lock, cv_, std::min(timeout, kLongestWait), [this] { return pending_ || closed_; });
  if (woken && !closed_) pending_ = false;
  return woken;
}

bool WakeSignal::wait_until(Instant deadline) {
  std::unique_lock lock(m_);
  if (closed_) return true;
  if (pending_ || clock_.now() >= deadline) {
    const bool woken = pending_;
    pending_ = false;
    return woken;
  }
  const bool woken = clock_.wait_until(lock, cv_, deadline, [this] { return pending_ || closed_; });
  if (woken && !closed_) pending_ = false;
  return woken;
}

void WakeSignal::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  cv_.notify_all();
}

bool WakeSignal::is_closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

}  // namespace tessaro
