// Sending the trip put together by hand to the portal as one trip, and
// throwing it away.
//
//   Result<BookingView> view = confirm_booking(core);  // checks, sets sending, starts:
//   transfer_booking(core, requests);                   //   open, upload each ready file, close
//   Result<BookingView> empty = booking_discard(core);  // local trip gone; DELETE on the portal
//
// A transfer that fails on the way keeps what lets the next confirmation
// carry on: after RetryLater the portal's transfer id and the files already
// "sent" stay, so only the rest is uploaded into the same transfer before it
// is closed; after Refused the portal has dropped the transfer, so the id
// goes and every "sent" file is "ready" again; after TokenRejected the reset
// to the guided setup empties the trip. Its outcome (activity items, seen
// keys, the counter `sent`, lastTransferAt, the notification, the new-trip
// list) is recorded once, when the close is answered.
//
// Locks: the booking lock is taken briefly at each step and never held
// during a request, a wait for the upload permit, or together with the
// Store lock; save_booking takes it itself. The upload permit is held from
// the start of a transfer until the close answer (or the failure) is in, so
// a transfer never overlaps an upload of the queue worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "pipeline/trip/trip.hpp"
#include "portal/answers.hpp"
#include "portal/api_error.hpp"
#include "portal/documents.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

class Core;

inline constexpr std::string_view kBookingFilesCheckingSentence = "Bitte warten Sie, bis alle Dateien geprüft sind.";
inline constexpr std::string_view kBookingNothingToSendSentence =
    "Bitte ziehen Sie zuerst die Unterlagen der Reise hierher.";

// The portal's answer to an upload that keeps the document for the open
// transfer; any other status refuses that one file.
inline constexpr std::string_view kHeldStatus = "held";

// The portal requests of a transfer and a discard. Called on the transfer's
// (or the discard's) task with no lock held; each makes one attempt.
struct BookingRequests {
  std::function<ApiResult<BookingOpened>(Core&, const std::string& token, std::uint64_t files)> open;
  std::function<ApiResult<DocumentResponse>(Core&, const std::string& token, const DocumentUpload&)> upload;
  std::function<ApiResult<BookingClosed>(Core&, const std::string& token, const std::string& booking_id)> close;
  std::function<ApiResult<Ok>(Core&, const std::string& token, const std::string& booking_id)> discard;
};

// The requests through core.api (portal/bookings.hpp, and send_upload of the
// queue for the upload). A core without a client gets Offline from each, as
// if the portal could not be reached. Any thread; takes no lock.
[[nodiscard]] BookingRequests portal_booking_requests();

// Starts a detached task; false when it will never run (the pool is
// shutting down). Called with no lock held. The program uses core.tasks();
// tests run the task themselves.
using BookingTaskStarter = std::function<bool(std::function<void()> task)>;

// The body of the page command booking_confirm and of the dock's hand-over.
// Any thread but the main thread (it saves booking.json); no lock held.
// Refuses, in this order, with kNotPairedSentence (before the booking lock
// is taken), kBookingSendingSentence, kBookingFilesCheckingSentence,
// kBookingNothingToSendSentence (refused files alone cannot be sent; a trip
// whose files are all "sent" can, which closes its transfer). Otherwise sets
// `sending`, clears the error, saves, starts transfer_booking and answers
// the view with `sending` true. A pool that no longer starts tasks leaves
// the trip as it was and answers kShuttingDownSentence. Takes the token and
// Store locks (is_paired), then the booking lock, one at a time.
[[nodiscard]] Result<BookingView> confirm_booking(Core& core);
[[nodiscard]] Result<BookingView> confirm_booking(Core& core, BookingRequests requests,
                                                  const BookingTaskStarter& start);

// The transfer task: waits for the upload permit, then opens a transfer
// unless the trip holds a server id, uploads the "ready" files one by one in
// list order into it, closes it, and records the outcome. Every failed
// request goes through classify_booking_error. Whatever the outcome,
// `sending` ends false and "booking" is published. A permit closed while
// waiting (the program stops) ends the task with the trip unchanged.
// A task of core.tasks(), never the main thread; takes the booking lock, the
// Store lock and the list locks one at a time, none across a request.
void transfer_booking(Core& core, const BookingRequests& requests);

// The activity item of one document of a closed transfer: a new id, now,
// `file_name`, activity_status_from_server of `status`, `message` when it
// holds a character other than white space else the close answer's message,
// and the close answer's trip and draft id. Any thread; takes no lock.
[[nodiscard]] ActivityItem activity_for_booking_file(const BookingClosed& closed, std::string_view file_name,
                                                     std::string_view status, std::string_view message,
                                                     const Clock& clock);

// The body of the page command booking_discard. Any thread but the main
// thread; no lock held. Refuses with kBookingSendingSentence while a
// transfer runs; otherwise takes the server id out of the trip, empties it
// (clear_booking), saves (which removes every copy) and, when it took an id
// and a device token is held, starts discard_booking_on_server. Answers the
// (empty) view. The local trip is gone whatever the portal answers. Takes
// the booking lock, then the token lock, one at a time.
[[nodiscard]] Result<BookingView> booking_discard(Core& core);
[[nodiscard]] Result<BookingView> booking_discard(Core& core, BookingRequests requests,
                                                  const BookingTaskStarter& start);

// DELETE "/bookings/{id}", once; a failure is only logged at INFO
// ("booking not thrown away on the server: {}"), never retried, and leaves
// the online flag alone. A detached task (started by booking_discard); no
// lock taken.
void discard_booking_on_server(Core& core, const std::string& token, const std::string& booking_id);
void discard_booking_on_server(Core& core, const std::string& token, const std::string& booking_id,
                               const BookingRequests& requests);

}  // namespace tessaro
