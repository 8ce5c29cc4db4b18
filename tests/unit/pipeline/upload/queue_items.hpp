// Test aid: queue items and the trip of an answer, as the upload tests use them.
#pragma once

#include <cstdint>
#include <string>

#include "core/records.hpp"

namespace tessaro::test {

inline constexpr const char* kDetectedAt = "2025-12-31T23:59:00Z";

// An item of the Downloads folder whose key and outbox name derive from `id`.
inline QueueItem make_item(const std::string& id, std::int64_t file_time, std::int64_t next_attempt_at = 0) {
  QueueItem item;
  item.id = id;
  item.sha256 = id + std::string(64 - id.size(), '0');
  item.file_name = id + ".pdf";
  item.origin = "downloads";
  item.detected_at = kDetectedAt;
  item.file = item.sha256 + ".pdf";
  item.next_attempt_at = next_attempt_at;
  item.file_time = file_time;
  return item;
}

inline Trip rome_trip() {
  Trip trip;
  trip.id = "trip-1";
  trip.title = "Rom 2026";
  trip.destination = "Rom";
  trip.access_code = "RC-4711";
  return trip;
}

}  // namespace tessaro::test
