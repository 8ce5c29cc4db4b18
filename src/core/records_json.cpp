/*
 * Ties the JSON member names of the four stored record types to their C++ members, one table per
 * type, with flags for members that must be present or may be left out. Each table is a
 * function-local static, built on the first call and handed out by reference, so later calls share
 * the same vector. The names are the stored format: renaming one here changes what is read from
 * and written to existing files.
 */
#include "core/records_json.hpp"

namespace tessaro {

const std::vector<JsonField<Trip>>& JsonRecord<Trip>::fields() {
  static const std::vector<JsonField<Trip>> f = {
      field("id", &Trip::id, kRequired),
      field("title", &Trip::title),
      field("destination", &Trip::destination),
      field("startDate", &Trip::start_date),
      field("accessCode", &Trip::access_code),
      field("hasEmail", &Trip::has_email),
      field("email", &Trip::email),
  };
  return f;
}

// The members without a flag have defaults in the struct, such as 0 attempts. The origin is bound
// to a plain string, so this table does not tie it to the DocumentOrigin names.
const std::vector<JsonField<QueueItem>>& JsonRecord<QueueItem>::fields() {
  static const std::vector<JsonField<QueueItem>> f = {
      field("id", &QueueItem::id, kRequired),
      field("sha256", &QueueItem::sha256, kRequired),
      field("fileName", &QueueItem::file_name, kRequired),
      field("origin", &QueueItem::origin, kRequired),
      field("detectedAt", &QueueItem::detected_at, kRequired),
      field("file", &QueueItem::file, kRequired),
      field("attempts", &QueueItem::attempts),
      field("nextAttemptAt", &QueueItem::next_attempt_at),
      field("folder", &QueueItem::folder),
      field("fileTime", &QueueItem::file_time),
      field("windowAuftrag", &QueueItem::window_auftrag, kOmitWhenAbsent),
  };
  return f;
}

const std::vector<JsonField<ActivityItem>>& JsonRecord<ActivityItem>::fields() {
  static const std::vector<JsonField<ActivityItem>> f = {
      field("id", &ActivityItem::id, kRequired),
      field("at", &ActivityItem::at, kRequired),
      field("fileName", &ActivityItem::file_name, kRequired),
      field("status", &ActivityItem::status, kRequired),
      field("message", &ActivityItem::message, kRequired),
      field("trip", &ActivityItem::trip),
      field("draftId", &ActivityItem::draft_id),
  };
  return f;
}

// The reason is required although the struct has a default, so an entry lacking it is not taken
// for NotTravel.
const std::vector<JsonField<SkippedItem>>& JsonRecord<SkippedItem>::fields() {
  static const std::vector<JsonField<SkippedItem>> f = {
      field("id", &SkippedItem::id, kRequired),
      field("at", &SkippedItem::at, kRequired),
      field("reason", &SkippedItem::reason, kRequired),
      field("kind", &SkippedItem::kind),
      field("place", &SkippedItem::place),
      field("fileName", &SkippedItem::file_name),
  };
  return f;
}

}  // namespace tessaro
