// The trip put together by hand ("Neue Reise") as the program holds it: the
// model and its lock. It is the core's because the pipeline's trip (its
// file, intake and transfer), the shell's commands, the dock and the
// updater's quiet-moment rule all share one trip; its rules live in
// pipeline/trip/trip.hpp.
//
// Locks: the booking lock guards the whole Booking. It is held only for
// short work and for save_booking's write of booking.json and tidying of
// the booking folder; never across a request, a wait, a child process or a
// read of a document, and never together with the Store lock or the dock's
// lock. A debug build asserts when a thread takes it a second time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

enum class BookingFileState { Checking, Ready, Refused, Sent };

// One document of the trip.
struct BookingFile {
  std::string id;         // UUID v4; the pages name the file by it
  std::string file_name;  // "fileName": display_file_name of the path added
  BookingFileState state = BookingFileState::Checking;
  std::optional<std::string> message;  // German; set on refused files only
  std::optional<std::string> sha256;   // set once the check accepted the file
  // The path as it was added (lossy UTF-8); take anyway reads it again.
  // Left out of JSON when absent.
  std::optional<std::string> source;
  bool overridable = false;  // refused as not travel or unreadable

  bool operator==(const BookingFile&) const = default;
};

// The outcome of the last completed transfer; memory only.
struct BookingResult {
  ActivityStatus status = ActivityStatus::Queued;
  std::string message;
  std::optional<Trip> trip;
  std::optional<std::string> draft_id;

  bool operator==(const BookingResult&) const = default;
};

struct Booking {
  std::vector<BookingFile> files;        // in the order added
  std::optional<std::string> server_id;  // "serverId": the transfer open on the portal
  std::optional<std::string> error;      // German: the last failed transfer attempt
  // Not stored: a transfer task is running. While it is set every command
  // that changes the trip refuses with kBookingSendingSentence.
  bool sending = false;
  std::optional<BookingResult> last_result;  // not stored

  bool operator==(const Booking&) const = default;
};

// The held booking lock with the trip. Move-only; released when it goes.
class BookingLock {
 public:
  BookingLock(BookingLock&& other) noexcept;
  BookingLock& operator=(BookingLock&&) = delete;
  BookingLock(const BookingLock&) = delete;
  BookingLock& operator=(const BookingLock&) = delete;
  ~BookingLock();

  Booking& operator*() { return *lock_; }
  Booking* operator->() { return &*lock_; }

 private:
  friend class BookingSlot;
  explicit BookingLock(Guarded<Booking>& guarded);

  Guarded<Booking>::Lock lock_;
  bool owns_ = true;
};

// The core's `booking` member: the trip, its sending flag and its last
// result, all under the booking lock. Empty until load_booking fills it.
class BookingSlot {
 public:
  BookingSlot() = default;
  BookingSlot(const BookingSlot&) = delete;
  BookingSlot& operator=(const BookingSlot&) = delete;

  // Any thread. Blocks until the lock is free; the caller must not hold it
  // already (a debug build asserts), nor the Store or dock lock.
  [[nodiscard]] BookingLock lock();

 private:
  Guarded<Booking> trip_;
};

// Whether the calling thread holds a booking lock right now: for asserts
// of the lock rules.
[[nodiscard]] bool booking_lock_held_here();

}  // namespace tessaro
