// What the main page reads of the handled documents: get_activity,
// get_skipped, pending_new_trips, new_trips_seen and trip_to_show; and the
// page form of ActivityItem and Trip that every reply, event and the dock's
// result carry (compact, keys in declaration order, every absent value
// null, an unsaid hasEmail null and not false).
//
// Each command takes exactly one lock (the Store's, the new-trip list's or
// the pending trip's), only to copy, and writes JSON after releasing it.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tessaro {

class Core;
class CommandTable;

// Registers the five commands above.
void register_activity_commands(CommandTable& table);

// ---- the page form ----

// One Trip object: {"id","title","destination","startDate","accessCode","hasEmail","email"}.
void write_trip(const Trip& trip, std::string& out);
// The member `"trip":` with a Trip object or null (no separator before it).
void write_optional_trip(const std::optional<Trip>& trip, std::string& out);
// The member `"status":` with the status's name.
void write_activity_status(ActivityStatus status, std::string& out);
// A JSON array of ActivityItems in the page form; "[]" when empty.
[[nodiscard]] std::string activity_list_json(const std::vector<ActivityItem>& items);
[[nodiscard]] std::string activity_list_json(const std::deque<ActivityItem>& items);

// ---- the list rules ----

// Keeps, in their order, the new trips without a trip or whose trip id is
// none of `trip_ids` (byte for byte). Takes the new-trip list's lock; the
// caller must not hold it. Also the dock's close.
void remove_seen_new_trips(Core& core, const std::vector<std::string>& trip_ids);

// Takes the pending trip out (leaving none). Takes its lock.
[[nodiscard]] std::optional<std::string> take_trip_to_show(Core& core);

}  // namespace tessaro
