// Permit: a first-come-first-served, closable counting semaphore with RAII
// guards. The program holds `intake_permits` (2: at most two documents are
// read at once) and `upload_permit` (1: one upload at a time); the updater
// only tries, it never queues.
//
// FIFO holds strictly: a released permit is handed straight to the longest
// waiter, so a late arrival (acquire or try_acquire) never overtakes an
// earlier waiter, even when it comes in just after a release.
//
// Closing (at shutdown) makes every waiter and every later acquire fail with
// ErrorKind::Cancelled and "Pelora Tessaro wird gerade beendet.". Guards
// still out are released normally.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

// The sentence a person sees when work is refused because the program stops.
inline constexpr std::string_view kShuttingDownSentence = "Pelora Tessaro wird gerade beendet.";

namespace detail {
struct PermitState;
}

// One held permit; released when the guard goes (or by release()). Move-only:
// a moved-from guard holds nothing. A guard may outlive its Permit.
class PermitGuard {
 public:
  PermitGuard(PermitGuard&& other) noexcept;
  PermitGuard& operator=(PermitGuard&& other) noexcept;
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard();

  // Gives the permit back now; afterwards the guard holds nothing.
  void release();
  [[nodiscard]] bool holds() const { return state_ != nullptr; }

 private:
  friend class Permit;
  explicit PermitGuard(std::shared_ptr<detail::PermitState> state);

  std::shared_ptr<detail::PermitState> state_;
};

class Permit {
 public:
  // `name` appears in error details ("intake_permits"); `count` >= 1.
  Permit(std::string name, int count);
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit(Permit&&) = delete;
  Permit& operator=(Permit&&) = delete;
  // Closes: a waiter still inside acquire() fails rather than waiting on.
  ~Permit();

  // Any thread. Blocks (without a deadline) until a permit is handed to this
  // caller in arrival order. Fails (Cancelled, the shutdown sentence) when
  // the permit is closed before or while waiting. A waiter that was already
  // handed a permit when close() came keeps it.
  [[nodiscard]] Result<PermitGuard> acquire();

  // Never waits: a guard when a permit is free and nobody waits before us;
  // none when all are taken, others queue, or the permit is closed.
  [[nodiscard]] std::optional<PermitGuard> try_acquire();

  // Any thread; idempotent. Every waiter fails at once.
  void close();

  [[nodiscard]] bool is_closed() const;
  // Permits free right now.
  [[nodiscard]] int available() const;
  // Threads queued inside acquire() right now.
  [[nodiscard]] int waiting() const;
  // Test aid: blocks (really) until at least `n` threads are queued in
  // acquire(), so a test can fix the order in which threads arrive. Returns
  // at once when the permit is closed.
  void wait_for_waiting(int n) const;

  [[nodiscard]] const std::string& name() const;

 private:
  std::shared_ptr<detail::PermitState> state_;
};

}  // namespace tessaro
