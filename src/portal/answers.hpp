// The portal's answers to an upload, a test booking, the opening and closing
// of a trip transfer and a change of a trip's customer address; the mapping
// of the portal's status names onto ActivityStatus with its default sentences.
//
// Every reader takes the body of a successful answer (an empty body arrives
// as the text "null", which every record refuses) and yields the whole record
// or the reader's failure, never a part of one.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/records.hpp"
#include "core/records_json.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// POST /documents and POST /test-booking.
struct DocumentResponse {
  std::string status;  // the portal's status name, mapped by activity_status_from_server
  std::optional<Trip> trip;
  std::string message;
  std::optional<std::string> draft_id;  // "draftId"
};

// POST /bookings.
struct BookingOpened {
  std::string id;
};

// The portal's verdict on one document of a closed transfer.
struct BookingFileResult {
  std::string file_name;  // "fileName"
  std::string status;
  std::string message;
};

// POST /bookings/{id}/close.
struct BookingClosed {
  std::string status;
  std::optional<Trip> trip;
  std::string message;
  std::vector<BookingFileResult> files;
  std::optional<std::string> draft_id;  // "draftId"
};

// POST /trips/{id}/email.
struct TripResponse {
  Trip trip;
};

template <>
struct JsonRecord<DocumentResponse> {
  static constexpr std::string_view name = "struct DocumentResponse";
  static const std::vector<JsonField<DocumentResponse>>& fields();
};
template <>
struct JsonRecord<BookingOpened> {
  static constexpr std::string_view name = "struct BookingOpened";
  static const std::vector<JsonField<BookingOpened>>& fields();
};
template <>
struct JsonRecord<BookingFileResult> {
  static constexpr std::string_view name = "struct BookingFileResult";
  static const std::vector<JsonField<BookingFileResult>>& fields();
};
template <>
struct JsonRecord<BookingClosed> {
  static constexpr std::string_view name = "struct BookingClosed";
  static const std::vector<JsonField<BookingClosed>>& fields();
};
template <>
struct JsonRecord<TripResponse> {
  static constexpr std::string_view name = "struct TripResponse";
  static const std::vector<JsonField<TripResponse>>& fields();
};

[[nodiscard]] Result<DocumentResponse> parse_document_response(std::string_view body);
[[nodiscard]] Result<BookingOpened> parse_booking_opened(std::string_view body);
[[nodiscard]] Result<BookingClosed> parse_booking_closed(std::string_view body);
[[nodiscard]] Result<TripResponse> parse_trip_response(std::string_view body);

// Byte for byte, letter case counting: "created", "updated", "attached",
// "draft", "duplicate", "ignored"; every other name, the empty one
// included, is Failed. Queued never comes from the portal.
[[nodiscard]] ActivityStatus activity_status_from_server(std::string_view name);

// The German sentence shown for a status when the portal sends none. Queued
// has none (an upload that waits is worded by the queue): the empty text.
[[nodiscard]] std::string_view activity_status_text(ActivityStatus status);

// The portal's message as sent, untrimmed, when it holds any character that
// is not Unicode white space; else the default sentence of `status`.
[[nodiscard]] std::string shown_message(std::string_view message, ActivityStatus status);

// The items of `list` whose trip id equals `trip_id` byte for byte, in list
// order; items without a trip are passed over. The pointers live as long as
// the list is not changed: the caller holds the Store lock throughout.
[[nodiscard]] std::vector<ActivityItem*> find_activity_with_trip(std::deque<ActivityItem>& list,
                                                                 std::string_view trip_id);
[[nodiscard]] std::vector<const ActivityItem*> find_activity_with_trip(const std::deque<ActivityItem>& list,
                                                                       std::string_view trip_id);

}  // namespace tessaro
