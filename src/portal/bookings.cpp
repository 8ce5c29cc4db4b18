/*
 * Opens, closes and discards a booking on the portal, each with a single request built by
 * api_request. The id that open_booking returns has been checked by read_booking_opened, and
 * close_booking and discard_booking put the id they are given into their paths unescaped.
 */
#include "portal/bookings.hpp"

#include <fmt/format.h>

#include "core/launch_args.hpp"

namespace tessaro {

RequestBody open_booking_body(std::uint64_t files) { return RequestBody{{"files", files}}; }

std::string booking_path(std::string_view booking_id) { return fmt::format("/bookings/{}", booking_id); }

std::string booking_close_path(std::string_view booking_id) { return fmt::format("/bookings/{}/close", booking_id); }

Result<BookingOpened> read_booking_opened(std::string_view body) {
  Result<BookingOpened> opened = parse_booking_opened(body);
  // A parse failure goes back unchanged; the id may be looked at only after this.
  if (!opened) return opened;
  if (!is_valid_id(opened->id)) {
    // The id itself stays out of the log line: it is whatever the answer held.
    return Error{
        ErrorKind::Parse, {}, fmt::format("booking id of {} bytes is not a portal identifier", opened->id.size())};
  }
  return opened;
}

ApiResult<BookingOpened> open_booking(const ApiClient& client, std::string_view token, std::uint64_t files) {
  ApiRequest request = api_request(client, HttpMethod::Post, "/bookings", token);
  request.set_json_body(open_booking_body(files));
  // The checking reader goes in here, not parse_booking_opened, so an answer with an unusable id
  // fails the request instead of returning a booking that cannot be addressed later.
  return send_and_read<BookingOpened>(request, read_booking_opened);
}

ApiResult<BookingClosed> close_booking(const ApiClient& client, std::string_view token, std::string_view booking_id) {
  const ApiRequest request = api_request(client, HttpMethod::Post, booking_close_path(booking_id), token);
  return send_and_read<BookingClosed>(request, parse_booking_closed);
}

ApiResult<Ok> discard_booking(const ApiClient& client, std::string_view token, std::string_view booking_id) {
  return send_and_read_value(api_request(client, HttpMethod::Delete, booking_path(booking_id), token));
}

}  // namespace tessaro
