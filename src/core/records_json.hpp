// How the records of the stored lists and the portal's Trip are read and
// written: the name tables of their enumerations and their field tables.
// Include this header wherever one of these records meets JSON.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/records.hpp"

namespace tessaro {

template <>
struct JsonEnum<ActivityStatus> {
  static constexpr std::array<std::pair<ActivityStatus, std::string_view>, 8> names = {{
      {ActivityStatus::Queued, "queued"},
      {ActivityStatus::Created, "created"},
      {ActivityStatus::Updated, "updated"},
      {ActivityStatus::Attached, "attached"},
      {ActivityStatus::Draft, "draft"},
      {ActivityStatus::Duplicate, "duplicate"},
      {ActivityStatus::Ignored, "ignored"},
      {ActivityStatus::Failed, "failed"},
  }};
  static constexpr std::string_view what = "an ActivityStatus";
};

template <>
struct JsonEnum<SkippedReason> {
  static constexpr std::array<std::pair<SkippedReason, std::string_view>, 5> names = {{
      {SkippedReason::List, "list"},
      {SkippedReason::Paperwork, "paperwork"},
      {SkippedReason::NotTravel, "notTravel"},
      {SkippedReason::OtherAgency, "otherAgency"},
      {SkippedReason::Unreadable, "unreadable"},
  }};
  static constexpr std::string_view what = "a SkippedReason";
};

template <>
struct JsonEnum<DocumentKind> {
  static constexpr std::array<std::pair<DocumentKind, std::string_view>, 5> names = {{
      {DocumentKind::Payroll, "payroll"},
      {DocumentKind::Accounts, "accounts"},
      {DocumentKind::Tax, "tax"},
      {DocumentKind::Bank, "bank"},
      {DocumentKind::Other, "other"},
  }};
  static constexpr std::string_view what = "a DocumentKind";
};

template <>
struct JsonEnum<DocumentOrigin> {
  static constexpr std::array<std::pair<DocumentOrigin, std::string_view>, 5> names = {{
      {DocumentOrigin::MyjackTemp, "myjack-temp"},
      {DocumentOrigin::SystemTemp, "system-temp"},
      {DocumentOrigin::Downloads, "downloads"},
      {DocumentOrigin::WatchedFolder, "watched-folder"},
      {DocumentOrigin::Manual, "manual"},
  }};
  static constexpr std::string_view what = "a DocumentOrigin";
};

// "myjack-temp", "system-temp", "downloads", "watched-folder" or "manual":
// the text a QueueItem keeps as its origin and the log names.
[[nodiscard]] inline std::string_view document_origin_name(DocumentOrigin origin) { return json_enum_name(origin); }

// Trip: only the id is required, in either form; a null title is refused
// (it is text), a null anywhere else means none.
template <>
struct JsonRecord<Trip> {
  static constexpr std::string_view name = "struct Trip";
  static const std::vector<JsonField<Trip>>& fields();
};

// windowAuftrag is the one member left out of the written object when it is
// absent; every other absent value is written as null.
template <>
struct JsonRecord<QueueItem> {
  static constexpr std::string_view name = "struct QueueItem";
  static const std::vector<JsonField<QueueItem>>& fields();
};

// trip is read by the Trip rules above, null meaning none.
template <>
struct JsonRecord<ActivityItem> {
  static constexpr std::string_view name = "struct ActivityItem";
  static const std::vector<JsonField<ActivityItem>>& fields();
};

template <>
struct JsonRecord<SkippedItem> {
  static constexpr std::string_view name = "struct SkippedItem";
  static const std::vector<JsonField<SkippedItem>>& fields();
};

}  // namespace tessaro
