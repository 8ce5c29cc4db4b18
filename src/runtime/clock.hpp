// Clock: monotonic and wall time, injectable. Long-running duties wait on a
// Clock so tests can drive them with a FakeClock instead of sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tessaro {

using Millis = std::chrono::milliseconds;
// A point on the monotonic clock, counted from an arbitrary start.
using Instant = std::chrono::time_point<std::chrono::steady_clock, Millis>;

class Clock {
 public:
  virtual ~Clock() = default;

  [[nodiscard]] virtual Instant now() const = 0;
  // Milliseconds since the Unix epoch.
  [[nodiscard]] virtual std::int64_t wall_millis() const = 0;

  // Waits on `cv` (with `lock` held) until `done()` holds or `deadline`
  // passes on this clock. Returns done(). Wakes of `cv` recheck `done()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                          const std::function<bool()>& done) = 0;

  // Timeouts beyond ten years are cut to ten years, so "forever"
  // (Millis::max()) cannot overflow the deadline.
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Millis timeout,
                const std::function<bool()>& done) {
    constexpr Millis kLongest{315'360'000'000};
    return wait_until(lock, cv, now() + std::min(timeout, kLongest), done);
  }
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override;
  [[nodiscard]] std::int64_t wall_millis() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& done) override;
};

// The process-wide real clock.
Clock& system_clock();

// Time moves only when a test says so. Sleepers wake when advance() reaches
// their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_start_millis = 1'767'225'600'000);  // 2026-01-01T00:00:00Z

  [[nodiscard]] Instant now() const override;
  [[nodiscard]] std::int64_t wall_millis() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  const std::function<bool()>& done) override;

  void advance(Millis by);
  // Sets the wall clock forward or back by `by` and leaves the monotonic
  // clock where it is, as a user or a time service does.
  void jump_wall(Millis by);
  // Number of threads currently waiting on this clock; lets a test wait
  // until a worker has gone to sleep before it advances time.
  [[nodiscard]] int sleepers() const;
  // Blocks (really) until at least `n` threads wait on this clock.
  void wait_for_sleepers(int n) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  Millis offset_{0};
  std::int64_t wall_start_;
  int sleepers_ = 0;
  std::list<std::condition_variable*> waiting_;
};

}  // namespace tessaro
