#include "runtime/clock.hpp"

namespace tessaro {

Instant SystemClock::now() const { return std::chrono::time_point_cast<Millis>(std::chrono::steady_clock::now()); }

std::int64_t SystemClock::wall_millis() const {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                             const std::function<bool()>& done) {
  return cv.wait_until(lock, deadline, done);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(std::int64_t wall_start_millis) : wall_start_(wall_start_millis) {}

Instant FakeClock::now() const {
  std::lock_guard g(m_);
  return Instant(offset_);
}

std::int64_t FakeClock::wall_millis() const {
  std::lock_guard g(m_);
  return wall_start_ + offset_.count();
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                           const std::function<bool()>& done) {
  std::list<std::condition_variable*>::iterator me;
  {
    std::lock_guard g(m_);
    me = waiting_.insert(waiting_.end(), &cv);
    ++sleepers_;
  }
  changed_.notify_all();
  bool result = false;
  while (true) {
    if (done()) {
      result = true;
      break;
    }
    if (now() >= deadline) break;
    // advance() notifies `cv`; the short real timeout only guards against a
    // notify that lands between the checks above and the wait below.
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard g(m_);
    waiting_.erase(me);
    --sleepers_;
  }
  changed_.notify_all();
  return result;
}

void FakeClock::advance(Millis by) {
  // Notified under m_: a waiter leaves the list under m_ before its
  // condition variable can go away.
  std::lock_guard g(m_);
  offset_ += by;
  for (auto* cv : waiting_) cv->notify_all();
}

void FakeClock::jump_wall(Millis by) {
  std::lock_guard g(m_);
  wall_start_ += by.count();
}

int FakeClock::sleepers() const {
  std::lock_guard g(m_);
  return sleepers_;
}

void FakeClock::wait_for_sleepers(int n) const {
  std::unique_lock g(m_);
  changed_.wait(g, [&] { return sleepers_ >= n; });
}

}  // namespace tessaro
