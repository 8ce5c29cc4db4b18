// Channel<T>: an unbounded queue from many producers to one consumer.
// OneShot<T>: one value from one sender to one waiting receiver.
//
// Both wait through the injected Clock, so a FakeClock drives their
// timeouts in tests. Timed waits answer a Result: the value, or an Error of
// kind Timeout (nothing came in time) or Cancelled (the channel was closed
// and drained / the sender went away without sending). Those errors carry a
// log detail only; the caller knows which sentence, if any, a person sees.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

namespace detail {

// A timeout of "forever" (Millis::max()) must not overflow the deadline: the
// condition variable converts it to nanoseconds. Fifty years is forever.
inline constexpr Millis kLongestWait = std::chrono::hours(24 * 365 * 50);

[[nodiscard]] Error channel_timeout_error(Millis timeout);
[[nodiscard]] Error channel_closed_error();
[[nodiscard]] Error oneshot_dropped_error();
[[nodiscard]] Error oneshot_taken_error();

}  // namespace detail

// Values come out in the order they went in (per producer, and in the order
// of the sends' locks across producers). send() never blocks; recv() is for
// one consumer thread. After close() sends are refused and recv() drains
// what is left, then answers none.
//
// The Channel must outlive every producer and the consumer; its owner closes
// it, then joins the consumer, then destroys it. Values never received are
// destroyed with the channel.
template <class T>
class Channel {
 public:
  // `clock` must outlive the channel.
  explicit Channel(Clock& clock) : clock_(clock) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&&) = delete;
  Channel& operator=(Channel&&) = delete;
  ~Channel() = default;

  // Any thread; never blocks. False (and the value is dropped) once closed.
  bool send(T value) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }

  // Blocks without a deadline until a value comes; none once the channel is
  // closed and drained.
  [[nodiscard]] std::optional<T> recv() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
  }

  // Waits at most `timeout` on the clock. Errors: Timeout, or Cancelled when
  // the channel is closed and drained. A value already queued answers at
  // once, closed or not.
  [[nodiscard]] Result<T> recv_for(Millis timeout) {
    std::unique_lock lock(m_);
    auto ready = [this] { return !queue_.empty() || closed_; };
    if (!ready() && timeout > Millis::zero()) {
      clock_.wait_for(lock, cv_, std::min(timeout, detail::kLongestWait), ready);
    }
    if (!queue_.empty()) return pop_locked();
    if (closed_) return detail::channel_closed_error();
    return detail::channel_timeout_error(timeout);
  }

  // Never waits.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(m_);
    if (queue_.empty()) return std::nullopt;
    return pop_locked();
  }

  // Any thread; idempotent. Wakes the consumer.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

  // Values waiting to be received.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(m_);
    return queue_.size();
  }

 private:
  T pop_locked() {
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  Clock& clock_;
  // m_ protects queue_ and closed_. cv_ is notified with m_ held: a consumer
  // that takes the last value and destroys the channel cannot do so while a
  // producer is still about to notify.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

template <class T>
class OneShot;

namespace detail {

template <class T>
struct OneShotState {
  explicit OneShotState(Clock& c) : clock(c) {}

  Clock& clock;
  // m protects the fields below; cv is notified with m held.
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool taken = false;        // the receiver has the value
  bool receiver_gone = false;
};

}  // namespace detail

// The sending half. Move-only. Dropping it without send() tells the receiver
// that no value will come.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Any thread, once; later calls answer false. False also when the
  // receiver has already gone (it gave up waiting): the value is dropped.
  bool send(T value) {
    if (!state_) return false;
    const std::shared_ptr<detail::OneShotState<T>> s = std::move(state_);
    std::lock_guard lock(s->m);
    s->sender_done = true;
    if (s->receiver_gone) return false;
    s->value.emplace(std::move(value));
    s->cv.notify_all();
    return true;
  }

  // True when sending is pointless: already sent, or nobody receives any
  // more (the waiting command timed out). A dialog may skip itself then.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->receiver_gone;
  }

 private:
  friend class OneShot<T>;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    const std::shared_ptr<detail::OneShotState<T>> s = std::move(state_);
    std::lock_guard lock(s->m);
    s->sender_done = true;
    s->cv.notify_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half. Move-only; the receiver takes the value once.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // Waits at most `timeout` on the clock. Errors: Timeout; Cancelled when
  // the sender went away without sending or the value was already taken.
  [[nodiscard]] Result<T> recv_for(Millis timeout) {
    if (!state_) return detail::oneshot_taken_error();
    std::unique_lock lock(state_->m);
    auto ready = [this] { return state_->value.has_value() || state_->sender_done; };
    if (!ready() && timeout > Millis::zero()) {
      state_->clock.wait_for(lock, state_->cv, std::min(timeout, detail::kLongestWait), ready);
    }
    if (!ready()) return detail::channel_timeout_error(timeout);
    return take_locked();
  }

  // Waits without a deadline. Error: Cancelled as above.
  [[nodiscard]] Result<T> recv() {
    if (!state_) return detail::oneshot_taken_error();
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [this] { return state_->value.has_value() || state_->sender_done; });
    return take_locked();
  }

  // Never waits: the value if it has come.
  [[nodiscard]] std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->m);
    if (!state_->value) return std::nullopt;
    return take_value_locked();
  }

 private:
  friend class OneShot<T>;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  Result<T> take_locked() {
    if (state_->value) return take_value_locked();
    return state_->taken ? detail::oneshot_taken_error() : detail::oneshot_dropped_error();
  }

  T take_value_locked() {
    T value = std::move(*state_->value);
    state_->value.reset();
    state_->taken = true;
    return value;
  }

  void drop() {
    if (!state_) return;
    const std::shared_ptr<detail::OneShotState<T>> s = std::move(state_);
    std::optional<T> unread;  // destroyed after the lock is let go
    std::lock_guard lock(s->m);
    s->receiver_gone = true;
    unread.swap(s->value);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Makes the two halves: `auto [tx, rx] = OneShot<Path>::create(clock);`.
// Used where one waiting party needs one answer from elsewhere: a file
// dialog answering the command that opened it, a window read, a pool task's
// result.
template <class T>
class OneShot {
 public:
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;

  OneShot() = delete;

  // `clock` must outlive both halves.
  [[nodiscard]] static std::pair<Sender, Receiver> create(Clock& clock) {
    auto state = std::make_shared<detail::OneShotState<T>>(clock);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tessaro
