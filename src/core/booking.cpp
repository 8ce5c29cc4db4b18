#include "core/booking.hpp"

#include <cassert>
#include <utility>

namespace tessaro {
namespace {

// Booking locks this thread holds. One at most; a second would be a
// self-deadlock on the std::mutex, which the debug assert names instead.
thread_local int booking_locks_held = 0;

}  // namespace

BookingLock::BookingLock(Guarded<Booking>& guarded) : lock_(guarded) { ++booking_locks_held; }

BookingLock::BookingLock(BookingLock&& other) noexcept
    : lock_(std::move(other.lock_)), owns_(std::exchange(other.owns_, false)) {}

BookingLock::~BookingLock() {
  if (owns_) --booking_locks_held;
}

BookingLock BookingSlot::lock() {
  assert(booking_locks_held == 0 && "the booking lock is taken by a thread that already holds it");
  return BookingLock(trip_);
}

bool booking_lock_held_here() { return booking_locks_held > 0; }

}  // namespace tessaro
