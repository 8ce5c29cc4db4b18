// The only ways into the activity list, the skipped list, the seen set and
// the list of new trips, and the writers of their files.
//
// Every change is made under the Store lock and reaches its file with the
// batch its hold waits for (SharedStore); the event follows the hold, so a
// page that asks for the list as soon as the event arrives already sees the
// change. Inside a WriteBehind (the upload pass) the event may come before
// the batch is on disk; the intake sends its events only after it.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "core/shared_store.hpp"
#include "core/store.hpp"
#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

// Events to every page; each payload is one record in its compact form.
inline constexpr std::string_view kActivityEvent = "activity";
inline constexpr std::string_view kSkippedEvent = "skipped";
inline constexpr std::string_view kNewTripEvent = "new-trip";

inline constexpr std::size_t kNewTripCap = 20;

// The new trips the main page has not shown yet, oldest first, at most one
// entry per trip. Memory only: every start begins with an empty list.
using NewTrips = std::deque<ActivityItem>;

// ---- file writers: the caller holds the Store lock and has made the change ----

// queue.json, in queue order.
void save_queue(const Store& store);
// activity.json, newest first.
void save_activity(const Store& store);
// The skipped list at `path`, newest first, written at once.
void write_skipped_json(const std::filesystem::path& path, const std::deque<SkippedItem>& list);
// The Store's skipped list to the data folder's skipped.json.
void save_skipped(const Store& store);
// seen.json, oldest first.
void save_seen(const Store& store);
// (Its text: seen_json_text in core/store.hpp.)

// ---- list operations ----

// Replaces the entry with the same id where it stands (so a queued upload's
// outcome keeps its place), else puts `item` first and keeps the newest 50;
// writes activity.json, then emits "activity".
// Takes the Store lock: the caller must not hold it.
void record_activity(SharedStore& store, Shell& shell, const ActivityItem& item);
// The change of record_activity alone: the caller holds the Store lock and
// sends the event itself once the change is on disk (the intake, which does
// not wait for its batch).
void put_activity(Store& store, const ActivityItem& item);

// A new entry stamped now. The file's name is kept only for a document from
// the booking program's temporary folder that was not travel, of another
// agency or unreadable: lists, paperwork and files from anywhere else stay
// nameless. Takes no lock.
[[nodiscard]] SkippedItem new_skipped_record(SkippedReason reason, std::optional<DocumentKind> kind,
                                             std::optional<std::string> place, std::string_view file_name,
                                             DocumentOrigin origin, const Clock& clock);

// Puts `item` first and keeps the newest 20; never replaces, so one file
// turned away twice is listed twice. Writes skipped.json, then emits
// "skipped". Takes the Store lock: the caller must not hold it.
void record_skipped(SharedStore& store, Shell& shell, const SkippedItem& item);
// Its two halves, for a caller that sends the event only once the change is
// on disk: the change (the caller holds the Store lock), and the event (no
// lock held).
void put_skipped(Store& store, const SkippedItem& item);
void emit_skipped_event(Shell& shell, const SkippedItem& item);

// Adds a document key to the seen set and writes seen.json; a known key
// changes nothing and writes nothing. Beyond 5,000 keys the oldest are
// forgotten, so they count as new again. The caller holds the Store lock for
// the whole of its change (test, add, queue under one hold).
void remember_seen(Store& store, const std::string& key);

// Replaces the entry of the same trip where it stands, else appends; keeps
// the newest 20; then emits "new-trip". An item without a trip matches no
// entry and is appended. Takes the new-trip lock: the caller must not hold it.
void add_new_trip(Guarded<NewTrips>& new_trips, Shell& shell, const ActivityItem& item);

// Sends `event` with the item's compact JSON to every page; a failure is
// ignored, the change is already saved. Call it with no lock held.
void emit_item_event(Shell& shell, std::string_view event, const ActivityItem& item);

// Compact JSON of one record, with the keys, order and nulls of the files.
// The appending forms serve replies that list many records.
[[nodiscard]] std::string activity_item_json(const ActivityItem& item);
void activity_item_json(const ActivityItem& item, std::string& out);
[[nodiscard]] std::string skipped_item_json(const SkippedItem& item);
void skipped_item_json(const SkippedItem& item, std::string& out);

}  // namespace tessaro
