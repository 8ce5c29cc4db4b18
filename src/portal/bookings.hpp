// The requests of a trip transfer besides the uploads into it: opening a
// transfer on the portal, closing it, throwing an unfinished one away.
//
//   ApiResult<BookingOpened> opened = open_booking(client, token, 3);
//   ... upload_document(..., booking = opened->id) for each file ...
//   ApiResult<BookingClosed> closed = close_booking(client, token, opened->id);
//
// Each makes exactly one attempt through send_and_read and changes no state
// of the program; what a failure means for the trip is the transfer's
// decision (classify_booking_error). All three carry the device token.
//
// Any thread but the main thread: each blocks for the length of its
// request. No lock of the core is taken, and the caller holds none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "portal/answers.hpp"
#include "portal/api.hpp"
#include "portal/api_error.hpp"
#include "portal/request_body.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// {"files": n}.
[[nodiscard]] RequestBody open_booking_body(std::uint64_t files);

// Path of the close and discard requests for a transfer id; the id is put in
// as it is, so it must be one that passed read_booking_opened.
[[nodiscard]] std::string booking_close_path(std::string_view booking_id);
[[nodiscard]] std::string booking_path(std::string_view booking_id);

// The reader of the opening answer: parse_booking_opened, and then the id
// must be a portal identifier (is_valid_id), since it becomes a segment of
// the close and discard paths. "../x" or a 65-character id would otherwise
// steer those requests elsewhere, so any other id refuses the whole answer.
[[nodiscard]] Result<BookingOpened> read_booking_opened(std::string_view body);

// POST "/bookings" with {"files": files}. An answer that read_booking_opened
// refuses is the unexpected answer of send_and_read (Unavailable).
[[nodiscard]] ApiResult<BookingOpened> open_booking(const ApiClient& client, std::string_view token,
                                                    std::uint64_t files);

// POST "/bookings/{id}/close" without a body; the answer read by
// parse_booking_closed.
[[nodiscard]] ApiResult<BookingClosed> close_booking(const ApiClient& client, std::string_view token,
                                                     std::string_view booking_id);

// DELETE "/bookings/{id}"; any JSON value (or an empty body) is success, its
// content unused.
[[nodiscard]] ApiResult<Ok> discard_booking(const ApiClient& client, std::string_view token,
                                            std::string_view booking_id);

}  // namespace tessaro
