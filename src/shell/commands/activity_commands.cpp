/*
 * Turns the stored lists of handled documents into JSON replies and keeps the new-trip list and
 * the pending trip up to date. The list commands copy a whole container inside an inner block, so
 * the lock ends with that block and the JSON is built from the copy. The write_ functions append
 * to the caller's string, which lets larger objects be put together piece by piece without
 * temporary strings.
 */
#include "shell/commands/activity_commands.hpp"

#include <algorithm>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/lists.hpp"
#include "core/records_json.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {
namespace {

// One body for both the vector and the deque overload. The comma goes before each item but the
// first, so no items give "[]" and two give "[a,b]".
template <class List>
std::string list_json(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const ActivityItem& item : items) {
    if (!first) out += ',';
    first = false;
    activity_item_json(item, out);
  }
  out += ']';
  return out;
}

}  // namespace

void write_trip(const Trip& trip, std::string& out) { out += write_json_compact(trip); }

void write_optional_trip(const std::optional<Trip>& trip, std::string& out) {
  out += "\"trip\":";
  if (trip) {
    write_trip(*trip, out);
  } else {
    out += "null";
  }
}

void write_activity_status(ActivityStatus status, std::string& out) {
  out += "\"status\":";
  // Going through OrderedJson adds the quotes and any escaping the name needs.
  out += dump_compact(OrderedJson(json_enum_name(status)));
}

std::string activity_list_json(const std::vector<ActivityItem>& items) { return list_json(items); }
std::string activity_list_json(const std::deque<ActivityItem>& items) { return list_json(items); }

void remove_seen_new_trips(Core& core, const std::vector<std::string>& trip_ids) {
  auto list = core.new_trips().lock();
  // item.trip is tested first because an item may have none; such items stay. With ids {"a"}, a
  // list of trip a, no trip, trip b keeps the last two. Ids that match nothing are ignored.
  std::erase_if(*list, [&](const ActivityItem& item) {
    return item.trip && std::find(trip_ids.begin(), trip_ids.end(), item.trip->id) != trip_ids.end();
  });
}

std::optional<std::string> take_trip_to_show(Core& core) {
  auto pending = core.pending_trip().lock();
  // Reading and clearing happen under one lock, so of two callers only one gets the id and the
  // other gets nullopt.
  return std::exchange(*pending, std::nullopt);
}

void register_activity_commands(CommandTable& table) {
  table.add({"get_activity", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               std::deque<ActivityItem> copy;
               {
                 auto store = core.store().lock();
                 copy = store->activity;
               }
               return CommandOutcome::reply(activity_list_json(copy));
             }});
  table.add({"get_skipped", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               std::deque<SkippedItem> copy;
               {
                 auto store = core.store().lock();
                 copy = store->skipped;
               }
               std::string out = "[";
               // Skipped items have their own writer, so the array is built here with the same
               // comma rule as list_json.
               for (std::size_t i = 0; i < copy.size(); ++i) {
                 if (i > 0) out += ',';
                 skipped_item_json(copy[i], out);
               }
               out += ']';
               return CommandOutcome::reply(std::move(out));
             }});
  table.add({"pending_new_trips", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               std::deque<ActivityItem> copy;
               {
                 auto list = core.new_trips().lock();
                 copy = *list;
               }
               return CommandOutcome::reply(activity_list_json(copy));
             }});
  table.add({"new_trips_seen", RunOn::Task, {{"tripIds", ArgKind::Texts}}, [](Core& core, const CommandArgs& args) {
               remove_seen_new_trips(core, args.texts("tripIds"));
               return CommandOutcome::null_reply();
             }});
  table.add({"trip_to_show", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               const std::optional<std::string> trip = take_trip_to_show(core);
               // A present id is written as a quoted JSON string, a missing one as the bare word
               // null, so the page can tell an id spelled "null" from none.
               return CommandOutcome::reply(trip ? dump_compact(OrderedJson(*trip)) : std::string("null"));
             }});
}

}  // namespace tessaro
