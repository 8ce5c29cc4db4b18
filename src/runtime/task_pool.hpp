// The program's two thread pools.
//
// TaskPool: detached tasks (command bodies, intakes, trip transfers). Such a
// task may wait a long time (for a permit, a dialog's answer, a sleep), so a
// pool of a fixed size would starve: the tasks behind it would never start.
// The pool therefore never lets a task queue behind busy threads: it keeps
// a core set of threads and starts a new one whenever every thread is busy;
// a thread idle for `idle_timeout` beyond the core set retires.
//
// BlockingPool: short blocking work (directory scans, the process scan, file
// reads of the intake) on a bounded number of threads with an unbounded
// queue, so a burst of scans cannot start a burst of threads.
//
// Both: spawn() for fire-and-forget, submit() for a result through a
// OneShot. An exception escaping a task is caught at the pool's edge and
// reported to `on_failure` (or ignored without one); the thread goes on.
//
// Shutdown (shutdown() or the destructor): new tasks are refused, tasks
// queued but not yet started are DROPPED (destroyed unrun, so a submit()
// receiver learns Cancelled), and every thread is joined, which waits for
// the tasks that are running. The owner therefore first closes what running
// tasks may wait on (permits, wake signals, channels, dialogs). Shutting a
// pool down from one of its own tasks is a bug (a thread cannot join itself)
// and asserts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// Told about a task that threw (message: "task failed: <what>") or a thread
// that could not be started. Called on a pool thread or in spawn()'s caller,
// with no pool lock held; it must be quick (log and return).
using PoolFailureHook = std::function<void(std::string_view message)>;

// What submit() delivers: the task's value, or Ok for a task returning void.
template <class R>
using SubmitValue = std::conditional_t<std::is_void_v<R>, Ok, R>;

namespace detail {

// A move-only callable, so a task can own a OneShotSender or a PermitGuard
// (std::function needs copyable callables).
class UniqueTask {
 public:
  UniqueTask() = default;
  // The requires-clause keeps copies and moves of a UniqueTask away from this
  // constructor; clang-tidy 14 does not read requires-clauses.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, UniqueTask> && std::is_invocable_v<std::decay_t<F>&>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
      explicit UniqueTask(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace detail

// What TaskPool and BlockingPool share: threads started on demand between
// `min_threads` and `max_threads`, a queue, idle retirement on the clock.
// Not made directly; use one of the two below.
class WorkerPool {
 public:
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  WorkerPool(WorkerPool&&) = delete;
  WorkerPool& operator=(WorkerPool&&) = delete;
  // Shuts down (see the top of this file).
  ~WorkerPool();

  // Any thread (a task may spawn). False, and the task is dropped, once the
  // pool shuts down or when `task` is empty.
  bool spawn(std::function<void()> task);

  // Runs `f` (a callable without arguments, may be move-only) and delivers
  // its value to the receiver. The receiver learns Cancelled when `f` threw
  // or was dropped at shutdown. The receiver waits on the pool's clock.
  template <class F>
  [[nodiscard]] OneShotReceiver<SubmitValue<std::invoke_result_t<std::decay_t<F>&>>> submit(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto [tx, rx] = OneShot<SubmitValue<R>>::create(clock_);
    post(detail::UniqueTask([sender = std::move(tx), fn = std::forward<F>(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        sender.send(Ok{});
      } else {
        sender.send(fn());
      }
    }));
    return std::move(rx);
  }

  // Refuses new tasks, drops queued ones, joins every thread. Idempotent; a
  // second caller waits until the first has joined.
  void shutdown();

  // Threads alive now.
  [[nodiscard]] int threads() const;
  // Threads waiting for work now.
  [[nodiscard]] int idle_threads() const;
  // Tasks queued and not yet started.
  [[nodiscard]] std::size_t queued() const;
  // Test aid: blocks (really) until exactly `n` threads are alive.
  void wait_for_threads(int n) const;

 protected:
  struct Limits {
    std::string name;  // thread name, at most 15 bytes are kept
    int min_threads = 0;
    int max_threads = 1;
    Millis idle_timeout{10'000};
    PoolFailureHook on_failure = {};
  };
  // `clock` must outlive the pool.
  WorkerPool(Clock& clock, Limits limits);

 private:
  using Workers = std::list<std::thread>;

  // False when refused (the task is then destroyed by the caller's side).
  bool post(detail::UniqueTask task);
  // With m_ held. An error message when no thread could be started.
  std::string start_thread_locked();
  void run_worker(Workers::iterator self);
  void report(std::string_view message) const;

  Clock& clock_;
  const Limits limits_;

  // m_ protects everything below. Lock order: m_ is never held while a task
  // runs, a task is destroyed, or the failure hook is called.
  mutable std::mutex m_;
  std::condition_variable work_;             // a task was queued, or shutdown
  mutable std::condition_variable changed_;  // thread or idle counts changed, or joined
  std::deque<detail::UniqueTask> queue_;
  Workers workers_;      // one per live thread; a thread erases its own on retiring
  std::thread retired_;  // the last retired thread, joined by the next retiree or shutdown
  int threads_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
  bool joined_ = false;
};

class TaskPool final : public WorkerPool {
 public:
  struct Options {
    std::string name = "tessaro-task";
    // Threads that never retire.
    int core_threads = 2;
    // How long a thread beyond the core set stays idle before it retires.
    Millis idle_timeout{30'000};
    PoolFailureHook on_failure = {};
  };

  // `clock` (idle retirement, submit() receivers) must outlive the pool.
  explicit TaskPool(Clock& clock) : TaskPool(clock, Options{}) {}
  TaskPool(Clock& clock, Options options);
};

class BlockingPool final : public WorkerPool {
 public:
  struct Options {
    std::string name = "tessaro-block";
    // At most this many threads; further work queues.
    int max_threads = 4;
    // How long an idle thread waits for work before it retires.
    Millis idle_timeout{10'000};
    PoolFailureHook on_failure = {};
  };

  explicit BlockingPool(Clock& clock) : BlockingPool(clock, Options{}) {}
  BlockingPool(Clock& clock, Options options);
};

}  // namespace tessaro
