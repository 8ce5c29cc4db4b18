/*
 * Changes the activity, skipped, seen and new-trip lists, keeps each within its cap, and tells the
 * pages about new entries except seen keys. The put functions and remember_seen change and save a
 * list under a Store lock their caller already holds; the record functions take that lock
 * themselves and emit once it is released. New trips sit behind a lock of their own and are not
 * saved here.
 */
#include "core/lists.hpp"

#include <algorithm>

#include "core/records_json.hpp"
#include "runtime/time_text.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {

void save_queue(const Store& store) { save_store_file(store, StoreFile::Queue); }

void save_activity(const Store& store) { save_store_file(store, StoreFile::Activity); }

void write_skipped_json(const std::filesystem::path& path, const std::deque<SkippedItem>& list) {
  save_json(path, to_json_value(list));
}

void save_skipped(const Store& store) { save_store_file(store, StoreFile::Skipped); }

void save_seen(const Store& store) { save_store_file(store, StoreFile::Seen); }

void put_activity(Store& store, const ActivityItem& item) {
  auto& list = store.activity;
  auto same = std::find_if(list.begin(), list.end(), [&](const ActivityItem& e) { return e.id == item.id; });
  if (same != list.end()) {
    *same = item;
  } else {
    // The front is the newest, so the resize below cuts the oldest from the back: a full list of
    // 50 grows to 51 and loses its last entry.
    list.push_front(item);
    // A loaded file may hold more than the cap; the first insertion trims it.
    if (list.size() > kActivityCap) list.resize(kActivityCap);
  }
  save_activity(store);
}

void record_activity(SharedStore& store, Shell& shell, const ActivityItem& item) {
  // The lock is a temporary that lasts to the end of this statement, so change and save share one
  // hold and the event goes out without it.
  put_activity(*store.lock(), item);
  emit_item_event(shell, kActivityEvent, item);
}

SkippedItem new_skipped_record(SkippedReason reason, std::optional<DocumentKind> kind, std::optional<std::string> place,
                               std::string_view file_name, DocumentOrigin origin, const Clock& clock) {
  SkippedItem item;
  item.id = new_uuid_v4();
  item.at = rfc3339_now(clock);
  item.reason = reason;
  item.kind = kind;
  item.place = std::move(place);
  // Only a document that the booking program wrote is plainly the agency's
  // own; names of lists, of paperwork and of files from the user's other
  // folders may be private and stay out of the list.
  const bool name_worth_showing =
      reason == SkippedReason::NotTravel || reason == SkippedReason::OtherAgency || reason == SkippedReason::Unreadable;
  if (name_worth_showing && origin == DocumentOrigin::MyjackTemp) item.file_name = std::string(file_name);
  return item;
}

void put_skipped(Store& store, const SkippedItem& item) {
  store.skipped.push_front(item);
  if (store.skipped.size() > kSkippedCap) store.skipped.resize(kSkippedCap);
  save_skipped(store);
}

void emit_skipped_event(Shell& shell, const SkippedItem& item) {
  shell.emit_all(kSkippedEvent, skipped_item_json(item));
}

void record_skipped(SharedStore& store, Shell& shell, const SkippedItem& item) {
  put_skipped(*store.lock(), item);
  emit_skipped_event(shell, item);
}

void remember_seen(Store& store, const std::string& key) {
  // The set answers whether a key is known and the deque keeps the order of arrival, so both must
  // hold the same keys.
  if (!store.seen_set.insert(key).second) return;
  store.seen.push_back(key);
  while (store.seen.size() > kSeenCap) {
    // Erased from the set first, while front() still refers to the key that pop_front destroys.
    store.seen_set.erase(store.seen.front());
    store.seen.pop_front();
  }
  save_seen(store);
}

void add_new_trip(Guarded<NewTrips>& new_trips, Shell& shell, const ActivityItem& item) {
  {
    auto list = new_trips.lock();
    // Without a trip there is no id to compare, so the search is skipped; the e.trip test passes
    // over stored entries that have none.
    auto same = item.trip ? std::find_if(list->begin(), list->end(),
                                         [&](const ActivityItem& e) { return e.trip && e.trip->id == item.trip->id; })
                          : list->end();
    if (same != list->end()) {
      *same = item;
    } else {
      list->push_back(item);
    }
    while (list->size() > kNewTripCap) list->pop_front();
  }
  emit_item_event(shell, kNewTripEvent, item);
}

void emit_item_event(Shell& shell, std::string_view event, const ActivityItem& item) {
  shell.emit_all(event, activity_item_json(item));
}

std::string activity_item_json(const ActivityItem& item) { return write_json_compact(item); }

// Adds to what out already holds without clearing it, so the caller supplies any separators
// between records.
void activity_item_json(const ActivityItem& item, std::string& out) { out += write_json_compact(item); }

std::string skipped_item_json(const SkippedItem& item) { return write_json_compact(item); }

void skipped_item_json(const SkippedItem& item, std::string& out) { out += write_json_compact(item); }

}  // namespace tessaro
