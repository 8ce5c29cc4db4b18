#include "runtime/permit.hpp"

#include <cassert>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace tessaro {
namespace detail {

// One thread inside acquire(); lives on that thread's stack.
struct PermitWaiter {
  std::condition_variable cv;
  bool granted = false;
  bool refused = false;
};

struct PermitState {
  PermitState(std::string n, int count) : name(std::move(n)), available(count) {}

  const std::string name;
  // m protects everything below. Waiters are notified while m is held: a
  // waiter cannot leave acquire() (and take its PermitWaiter with it) until
  // it holds m again.
  mutable std::mutex m;
  // Invariant: available > 0 only while nobody queues, because release()
  // hands a permit to the front waiter instead of counting it.
  int available;
  bool closed = false;
  std::list<PermitWaiter*> queue;
  // Notified whenever the queue changes (wait_for_waiting).
  mutable std::condition_variable changed;
};

namespace {

void release_permit(PermitState& s) {
  std::lock_guard lock(s.m);
  if (!s.queue.empty()) {
    PermitWaiter* first = s.queue.front();
    s.queue.pop_front();
    first->granted = true;
    first->cv.notify_one();
    s.changed.notify_all();
  } else {
    ++s.available;
  }
}

Error closed_error(const PermitState& s) {
  return {ErrorKind::Cancelled, std::string(kShuttingDownSentence), "permit '" + s.name + "' is closed"};
}

}  // namespace
}  // namespace detail

PermitGuard::PermitGuard(std::shared_ptr<detail::PermitState> state) : state_(std::move(state)) {}

PermitGuard::PermitGuard(PermitGuard&& other) noexcept : state_(std::move(other.state_)) {}

PermitGuard& PermitGuard::operator=(PermitGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PermitGuard::~PermitGuard() { release(); }

void PermitGuard::release() {
  if (!state_) return;
  detail::release_permit(*state_);
  state_.reset();
}

Permit::Permit(std::string name, int count) : state_(std::make_shared<detail::PermitState>(std::move(name), count)) {
  assert(count >= 1);
}

Permit::~Permit() { close(); }

Result<PermitGuard> Permit::acquire() {
  // Held for the whole wait, so the state outlives even a Permit destroyed
  // meanwhile (its destructor closes, which refuses us).
  const std::shared_ptr<detail::PermitState> s = state_;
  std::unique_lock lock(s->m);
  if (s->closed) return detail::closed_error(*s);
  if (s->available > 0) {
    --s->available;
    return PermitGuard(s);
  }
  detail::PermitWaiter me;
  s->queue.push_back(&me);
  s->changed.notify_all();
  me.cv.wait(lock, [&] { return me.granted || me.refused; });
  if (me.granted) return PermitGuard(s);
  return detail::closed_error(*s);
}

std::optional<PermitGuard> Permit::try_acquire() {
  std::lock_guard lock(state_->m);
  if (state_->closed || state_->available == 0) return std::nullopt;
  --state_->available;
  return PermitGuard(state_);
}

void Permit::close() {
  std::lock_guard lock(state_->m);
  state_->closed = true;
  for (detail::PermitWaiter* w : state_->queue) {
    w->refused = true;
    w->cv.notify_one();
  }
  state_->queue.clear();
  state_->changed.notify_all();
}

bool Permit::is_closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

int Permit::available() const {
  std::lock_guard lock(state_->m);
  return state_->available;
}

int Permit::waiting() const {
  std::lock_guard lock(state_->m);
  return static_cast<int>(state_->queue.size());
}

void Permit::wait_for_waiting(int n) const {
  std::unique_lock lock(state_->m);
  state_->changed.wait(lock, [&] { return state_->closed || static_cast<int>(state_->queue.size()) >= n; });
}

const std::string& Permit::name() const { return state_->name; }

}  // namespace tessaro
