#include "portal/answers.hpp"

#include <array>
#include <utility>

#include "runtime/unicode.hpp"

namespace tessaro {

// A missing trip key means none, yet an answer in the array form must reach
// the trip (null allowed): ["created"] is refused, ["created", null] is not.
const std::vector<JsonField<DocumentResponse>>& JsonRecord<DocumentResponse>::fields() {
  static const std::vector<JsonField<DocumentResponse>> f = {
      field("status", &DocumentResponse::status, kRequired),
      field("trip", &DocumentResponse::trip, kInArray),
      field("message", &DocumentResponse::message),
      field("draftId", &DocumentResponse::draft_id),
  };
  return f;
}

const std::vector<JsonField<BookingOpened>>& JsonRecord<BookingOpened>::fields() {
  static const std::vector<JsonField<BookingOpened>> f = {
      field("id", &BookingOpened::id, kRequired),
  };
  return f;
}

const std::vector<JsonField<BookingFileResult>>& JsonRecord<BookingFileResult>::fields() {
  static const std::vector<JsonField<BookingFileResult>> f = {
      field("fileName", &BookingFileResult::file_name, kRequired),
      field("status", &BookingFileResult::status, kRequired),
      field("message", &BookingFileResult::message),
  };
  return f;
}

const std::vector<JsonField<BookingClosed>>& JsonRecord<BookingClosed>::fields() {
  static const std::vector<JsonField<BookingClosed>> f = {
      field("status", &BookingClosed::status, kRequired), field("trip", &BookingClosed::trip, kInArray),
      field("message", &BookingClosed::message),          field("files", &BookingClosed::files),
      field("draftId", &BookingClosed::draft_id),
  };
  return f;
}

const std::vector<JsonField<TripResponse>>& JsonRecord<TripResponse>::fields() {
  static const std::vector<JsonField<TripResponse>> f = {
      field("trip", &TripResponse::trip, kRequired),
  };
  return f;
}

Result<DocumentResponse> parse_document_response(std::string_view body) { return read_json<DocumentResponse>(body); }
Result<BookingOpened> parse_booking_opened(std::string_view body) { return read_json<BookingOpened>(body); }
Result<BookingClosed> parse_booking_closed(std::string_view body) { return read_json<BookingClosed>(body); }
Result<TripResponse> parse_trip_response(std::string_view body) { return read_json<TripResponse>(body); }

namespace {

struct StatusWording {
  std::string_view server_name;
  ActivityStatus status;
  std::string_view sentence;
};

constexpr std::array<StatusWording, 6> kPortalStatuses = {{
    {"created", ActivityStatus::Created, "Neue Reise angelegt."},
    {"updated", ActivityStatus::Updated, "Reise aktualisiert."},
    {"attached", ActivityStatus::Attached, "Zur Reise hinzugefügt."},
    {"draft", ActivityStatus::Draft, "Als Entwurf abgelegt."},
    {"duplicate", ActivityStatus::Duplicate, "War schon übertragen."},
    {"ignored", ActivityStatus::Ignored, "Kein Reisedokument erkannt."},
}};

constexpr std::string_view kFailedSentence = "Nicht übertragen.";

template <class List, class Ptr>
std::vector<Ptr> items_with_trip(List& list, std::string_view trip_id) {
  std::vector<Ptr> out;
  for (auto& item : list) {
    if (item.trip && item.trip->id == trip_id) out.push_back(&item);
  }
  return out;
}

}  // namespace

ActivityStatus activity_status_from_server(std::string_view name) {
  for (const auto& w : kPortalStatuses) {
    if (w.server_name == name) return w.status;
  }
  return ActivityStatus::Failed;
}

std::string_view activity_status_text(ActivityStatus status) {
  if (status == ActivityStatus::Failed) return kFailedSentence;
  for (const auto& w : kPortalStatuses) {
    if (w.status == status) return w.sentence;
  }
  return {};
}

std::string shown_message(std::string_view message, ActivityStatus status) {
  if (has_non_white_space(message)) return std::string(message);
  return std::string(activity_status_text(status));
}

std::vector<ActivityItem*> find_activity_with_trip(std::deque<ActivityItem>& list, std::string_view trip_id) {
  return items_with_trip<std::deque<ActivityItem>, ActivityItem*>(list, trip_id);
}

std::vector<const ActivityItem*> find_activity_with_trip(const std::deque<ActivityItem>& list,
                                                         std::string_view trip_id) {
  return items_with_trip<const std::deque<ActivityItem>, const ActivityItem*>(list, trip_id);
}

}  // namespace tessaro
