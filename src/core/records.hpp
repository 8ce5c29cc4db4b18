// The records of the stored lists (queue.json, activity.json, skipped.json)
// and the portal's Trip that an ActivityItem carries. Field tables for
// reading and writing are in records_json.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaro {

// A trip as the portal reports it.
struct Trip {
  std::string id;
  std::string title;
  std::optional<std::string> destination;
  std::optional<std::string> start_date;   // "startDate", kept as text
  std::optional<std::string> access_code;  // "accessCode": the trip code for the traveller
  std::optional<bool> has_email;           // "hasEmail"
  std::optional<std::string> email;

  bool operator==(const Trip&) const = default;
};

enum class ActivityStatus { Queued, Created, Updated, Attached, Draft, Duplicate, Ignored, Failed };

enum class SkippedReason { List, Paperwork, NotTravel, OtherAgency, Unreadable };

enum class DocumentKind { Payroll, Accounts, Tax, Bank, Other };

// Where a document came from.
enum class DocumentOrigin { MyjackTemp, SystemTemp, Downloads, WatchedFolder, Manual };

// One upload waiting in the outbox.
struct QueueItem {
  std::string id;
  std::string sha256;
  std::string file_name;    // "fileName"
  std::string origin;       // a DocumentOrigin name, kept as text
  std::string detected_at;  // "detectedAt", RFC 3339
  std::string file;         // name of the copy inside "outbox"
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;  // "nextAttemptAt", ms since the epoch; 0: at once
  std::optional<std::string> folder;
  std::int64_t file_time = 0;                 // "fileTime", ms since the epoch
  std::optional<std::string> window_auftrag;  // "windowAuftrag", left out when absent

  bool operator==(const QueueItem&) const = default;
};

// One handled document as the pages list it.
struct ActivityItem {
  std::string id;
  std::string at;         // RFC 3339
  std::string file_name;  // "fileName"
  ActivityStatus status = ActivityStatus::Queued;
  std::string message;  // German
  std::optional<Trip> trip;
  std::optional<std::string> draft_id;  // "draftId"

  bool operator==(const ActivityItem&) const = default;
};

// One file that stayed on the computer.
struct SkippedItem {
  std::string id;
  std::string at;  // RFC 3339
  SkippedReason reason = SkippedReason::NotTravel;
  std::optional<DocumentKind> kind;
  std::optional<std::string> place;      // label of the watched folder
  std::optional<std::string> file_name;  // "fileName", kept only in a few cases

  bool operator==(const SkippedItem&) const = default;
};

// A switched-on watched folder, as the watcher and the intake need it.
struct EnabledFolder {
  std::filesystem::path path;
  std::string label;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
};

// A switched-on folder and the folder it is once links are followed, as
// found at the latest rebuild of the watch; none when it did not resolve
// then (it did not exist).
struct ResolvedFolder {
  std::filesystem::path listed;
  std::optional<std::filesystem::path> resolved;
};

}  // namespace tessaro
