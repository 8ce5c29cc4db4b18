#include "runtime/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <exception>
#include <string>
#include <system_error>

namespace tessaro {
namespace {

// The pool whose worker runs on this thread (shutdown from within asserts).
thread_local const WorkerPool* current_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(Clock& clock, Limits limits) : clock_(clock), limits_(std::move(limits)) {
  assert(limits_.min_threads >= 0 && limits_.max_threads >= 1 && limits_.min_threads <= limits_.max_threads);
  std::string failed;
  {
    std::lock_guard lock(m_);
    for (int i = 0; i < limits_.min_threads && failed.empty(); ++i) failed = start_thread_locked();
  }
  if (!failed.empty()) report(failed);
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::spawn(std::function<void()> task) {
  if (!task) return false;
  return post(detail::UniqueTask(std::move(task)));
}

bool WorkerPool::post(detail::UniqueTask task) {
  std::string failed;
  {
    std::lock_guard lock(m_);
    if (stopping_) return false;  // `task` is destroyed on return, without m_
    queue_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own. A thread counts as
    // idle from its start until it takes a task, so a burst of spawns starts
    // exactly the threads it needs.
    if (queue_.size() > static_cast<std::size_t>(idle_) && threads_ < limits_.max_threads) {
      failed = start_thread_locked();
    }
    work_.notify_one();
  }
  if (!failed.empty()) report(failed);
  return true;
}

std::string WorkerPool::start_thread_locked() {
  auto self = workers_.emplace(workers_.end());
  try {
    // The thread's first act is to take m_, which we hold: it cannot look at
    // workers_ before its entry is filled in.
    *self = std::thread([this, self] { run_worker(self); });
  } catch (const std::system_error& e) {
    workers_.erase(self);
    // An exhausted limit: say what to do. Queued work is not lost: it runs
    // on a thread that frees up, or one the next spawn() manages to start.
    return "pool '" + limits_.name + "': could not start a thread (" + e.what() + ") with " + std::to_string(threads_) +
           " running; raise the limit on processes and threads (ulimit -u, systemd TasksMax)";
  }
  ++threads_;
  ++idle_;
  changed_.notify_all();
  return {};
}

void WorkerPool::run_worker(Workers::iterator self) {
  current_pool = this;
  const std::string thread_name = limits_.name.substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());

  std::unique_lock lock(m_);
  // Counted idle since start_thread_locked(): a thread that has not run yet
  // is free for one task.
  const auto has_work = [this] { return stopping_ || !queue_.empty(); };
  while (true) {
    bool woken = true;
    if (threads_ > limits_.min_threads) {
      // A thread beyond the minimum waits on the clock, so it can retire.
      woken = clock_.wait_for(lock, work_, std::min(limits_.idle_timeout, detail::kLongestWait), has_work);
    } else {
      work_.wait(lock, has_work);
    }
    // Shutdown owns workers_ and joins us; leave it alone.
    if (stopping_) {
      --idle_;
      return;
    }
    if (!woken) {
      if (threads_ <= limits_.min_threads) continue;
      // Retire: hand our own handle to the next retiree (or shutdown) and
      // join the one before us, so at most one finished thread waits to be
      // joined.
      std::thread previous = std::move(retired_);
      retired_ = std::move(*self);
      workers_.erase(self);
      --idle_;
      --threads_;
      changed_.notify_all();
      lock.unlock();
      if (previous.joinable()) previous.join();
      return;
    }

    detail::UniqueTask task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    changed_.notify_all();
    lock.unlock();
    std::string failure;
    try {
      task();
    } catch (const std::exception& e) {
      failure = std::string("task failed: ") + e.what();
    } catch (...) {
      failure = "task failed with an exception that is not a std::exception";
    }
    // Destroyed before this thread counts as idle again: a submit() receiver
    // of a task that threw learns Cancelled now.
    task = detail::UniqueTask();
    if (!failure.empty()) report(failure);
    lock.lock();
    ++idle_;
    changed_.notify_all();
  }
}

void WorkerPool::shutdown() {
  assert(current_pool != this && "a pool cannot be shut down from one of its own tasks");
  std::deque<detail::UniqueTask> dropped;
  Workers workers;
  std::thread retired;
  {
    std::unique_lock lock(m_);
    if (stopping_) {
      changed_.wait(lock, [this] { return joined_; });
      return;
    }
    stopping_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
    retired = std::move(retired_);
    work_.notify_all();
  }
  // Without m_: a dropped task's destructor may tell a receiver, spawn
  // (refused) or take other locks.
  dropped.clear();
  for (std::thread& t : workers) t.join();
  if (retired.joinable()) retired.join();
  std::lock_guard lock(m_);
  threads_ = 0;
  joined_ = true;
  changed_.notify_all();
}

int WorkerPool::threads() const {
  std::lock_guard lock(m_);
  return threads_;
}

int WorkerPool::idle_threads() const {
  std::lock_guard lock(m_);
  return idle_;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

void WorkerPool::wait_for_threads(int n) const {
  std::unique_lock lock(m_);
  changed_.wait(lock, [&] { return threads_ == n; });
}

void WorkerPool::report(std::string_view message) const {
  if (!limits_.on_failure) return;
  try {
    limits_.on_failure(message);
  } catch (...) {
    // The hook is our last resort; a failing hook must not take the pool down.
  }
}

TaskPool::TaskPool(Clock& clock, Options options)
    : WorkerPool(clock, Limits{std::move(options.name), options.core_threads, INT_MAX, options.idle_timeout,
                               std::move(options.on_failure)}) {}

BlockingPool::BlockingPool(Clock& clock, Options options)
    : WorkerPool(clock, Limits{std::move(options.name), 0, options.max_threads, options.idle_timeout,
                               std::move(options.on_failure)}) {}

}  // namespace tessaro
