// Wall times as text. Computed times are i64 milliseconds since the Unix
// epoch; every text form here is UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace tessaro {

// RFC 3339 to whole seconds with "Z", e.g. "2026-03-01T09:15:00Z". The
// fraction of a second is dropped (rounded towards the past, also before
// 1970).
[[nodiscard]] std::string rfc3339_from_millis(std::int64_t millis);
[[nodiscard]] std::string rfc3339_now(const Clock& clock);

// Reads an RFC 3339 date-time: "T" (or "t", or one blank) between date and
// time, an optional fraction of any length (cut to milliseconds), and "Z"
// ("z") or a numeric offset "+hh:mm" / "-hh:mm". A leap second (":60")
// counts as the first second of the next minute. Anything else, including
// impossible dates and trailing text, gives nullopt.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The log line's stamp: "[2025-01-31][14:05:09]".
[[nodiscard]] std::string log_time_stamp(std::int64_t millis);

// The time in a moved-aside log file's name: "2025-01-31_14-05-09".
[[nodiscard]] std::string file_time_stamp(std::int64_t millis);

}  // namespace tessaro
