/*
 * Sends a trip's e-mail address or a test booking to the portal and carries the answer into the
 * program's own records. Both paths check the input and the pairing first, send without holding a
 * lock, then sort failures into lost pairing, offline or a plain refusal. After success the
 * changed trip replaces its copies in the activity list, the new trips and the dock, while a test
 * booking becomes a new activity record. Store locks last for short blocks, so saving records and
 * notifying happen outside them.
 */
#include "shell/commands/trip_email.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core.hpp"
#include "core/launch_args.hpp"
#include "core/lists.hpp"
#include "core/session.hpp"
#include "core/snapshot.hpp"
#include "pipeline/trip/trip.hpp"
#include "pipeline/upload/queue.hpp"
#include "portal/request_body.hpp"
#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "runtime/uuid.hpp"
#include "shell/commands/activity_commands.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {
namespace {

// The sentence is what the commands show to the person; the detail stays empty.
Error refusal(std::string_view sentence) { return Error{ErrorKind::Invalid, std::string(sentence), {}}; }

// What a failed request means for the program, then its sentence: a 401 is
// the end of the pairing, a request that did not get through marks the
// portal offline; the others leave the online flag as it is.
Error failed_request(Core& core, const ApiError& error, const std::string& token) {
  // Gets the token the request was sent with, so the rejection concerns that token and not one
  // stored in the meantime.
  if (error.kind == ApiErrorKind::Unauthorized) token_rejected(core, token);
  if (error.kind == ApiErrorKind::Offline) set_online(core, false);
  return refusal(api_error_message(error));
}

// The token of a paired computer, or none.
std::optional<std::string> paired_token(Core& core) {
  std::optional<std::string> token = device_token(core);
  // A stored token is not enough: the core must also count as paired, or the caller refuses before
  // anything is sent.
  if (!token || !is_paired(core)) return std::nullopt;
  return token;
}

// T cannot be deduced from the arguments, so callers name it. The missing client becomes an
// ordinary offline error and takes the same path through failed_request as a real one.
template <class T, class Send>
ApiResult<T> send_if_client(Core& core, Send send) {
  // A core without a client reaches no portal, as if the network were down.
  if (!core.has_api()) return ApiError::offline();
  return send(core.api());
}

// Updates the copies of one trip in three places. Each lock is released before the next step
// starts, so the places change one after the other and not as a single step.
void carry_trip(Core& core, const Trip& trip, const DockTripReplacer& replace_dock_trip) {
  std::vector<ActivityItem> changed;
  {
    auto store = core.store().lock();
    // The pointers lead into the store's activity list, so the records are copied while the lock
    // is held and used after it is gone.
    for (const ActivityItem* item : find_activity_with_trip(std::as_const(store->activity), trip.id)) {
      ActivityItem copy = *item;
      copy.trip = trip;
      changed.push_back(std::move(copy));
    }
  }
  // Each replaces its record in place, saves and sends "activity".
  for (const ActivityItem& item : changed) record_activity(core.store(), core.shell(), item);
  {
    auto list = core.new_trips().lock();
    for (ActivityItem& item : *list) {
      // An item may have no trip, which is tested before its id is read.
      if (item.trip && item.trip->id == trip.id) item.trip = trip;
    }
  }
  // An empty replacer leaves the dock's copy alone.
  if (replace_dock_trip) replace_dock_trip(core, trip);
}

}  // namespace

ApiResult<TripResponse> request_trip_email(const ApiClient& client, std::string_view token, std::string_view trip_id,
                                           std::string_view email) {
  // The id goes into the path unescaped; the caller has to check it first.
  ApiRequest request = api_request(client, HttpMethod::Post, fmt::format("/trips/{}/email", trip_id), token);
  request.set_json_body(RequestBody{{"email", std::string(email)}});
  return send_and_read<TripResponse>(request, [](std::string_view body) { return parse_trip_response(body); });
}

ApiResult<DocumentResponse> request_test_booking(const ApiClient& client, std::string_view token,
                                                 const std::optional<std::string>& email) {
  ApiRequest request = api_request(client, HttpMethod::Post, "/test-booking", token);
  // Starts as an object, so a booking without an address still sends an empty object as its body.
  RequestBody body = RequestBody::object();
  if (email) body["email"] = *email;
  request.set_json_body(body);
  return send_and_read<DocumentResponse>(request, [](std::string_view text) { return parse_document_response(text); });
}

Result<Trip> set_trip_email(Core& core, const std::string& trip_id, std::string_view email,
                            const DockTripReplacer& replace_dock_trip) {
  // The id becomes a segment of the request's path: exactly as given or not at all.
  if (!is_valid_id(trip_id)) return refusal(kTripNotFoundSentence);
  const std::string_view address = trim_white_space(email);
  if (address.empty() || address.size() > kMaxEmailBytes) return refusal(kBadEmailSentence);
  const std::optional<std::string> token = paired_token(core);
  if (!token) return refusal(kNotPairedSentence);

  // Blocks until the answer is there; token and address are captured by reference, which holds
  // because the call ends within this statement.
  ApiResult<TripResponse> answer = send_if_client<TripResponse>(
      core, [&](const ApiClient& client) { return request_trip_email(client, *token, trip_id, address); });
  if (!answer) return failed_request(core, answer.error(), *token);

  set_online(core, true);
  Trip trip = std::move(answer->trip);
  // Uses the trip from the portal's answer, not a local copy with the new address written in.
  carry_trip(core, trip, replace_dock_trip);
  return trip;
}

Result<ActivityItem> send_test_booking(Core& core, const std::optional<std::string>& email) {
  const std::optional<std::string> token = paired_token(core);
  if (!token) return refusal(kNotPairedSentence);
  std::optional<std::string> address;
  if (email) {
    const std::string_view trimmed = trim_white_space(*email);
    // An address of nothing but white space counts as none: "  " leaves the field out of the
    // request and is not refused.
    if (!trimmed.empty()) address = std::string(trimmed);
  }

  // No upload permit: a test booking may run beside the upload worker.
  ApiResult<DocumentResponse> answer = send_if_client<DocumentResponse>(
      core, [&](const ApiClient& client) { return request_test_booking(client, *token, address); });
  if (!answer) return failed_request(core, answer.error(), *token);

  set_online(core, true);
  const ActivityStatus status = activity_status_from_server(answer->status);
  // Read once, so the last transfer and the activity record carry the same time.
  const std::string now = rfc3339_now(core.clock());
  bool notify = false;
  {
    auto store = core.store().lock();
    store->settings.last_transfer_at = now;
    save_settings(*store);
  }
  {
    auto store = core.store().lock();
    // Copied out so that the notification below is made without the store lock.
    notify = store->settings.notifications;
  }
  // Must come before the trip is moved into the record further down, or it would be given a
  // moved-from trip.
  if (notify) notify_trip_result(core, status, answer->trip);

  ActivityItem item;
  item.id = new_uuid_v4();
  item.at = now;
  item.file_name = std::string(kTestBookingFileName);
  item.status = status;
  // The message shown depends on the status as well as on the portal's text.
  item.message = shown_message(answer->message, status);
  item.trip = std::move(answer->trip);
  item.draft_id = std::move(answer->draft_id);
  // Recorded before the state is published, so the publication follows both the new transfer time
  // and the new record.
  record_activity(core.store(), core.shell(), item);
  emit_state(core);
  return item;
}

void register_trip_email_commands(CommandTable& table, TripEmailOptions options) {
  // Held by shared pointer so that copies of the handler share one set of options, const because
  // calls may run at the same time.
  auto shared = std::make_shared<const TripEmailOptions>(std::move(options));
  table.add({"set_trip_email",
             RunOn::Task,
             {{"tripId", ArgKind::Text}, {"email", ArgKind::Text}},
             [shared](Core& core, const CommandArgs& args) {
               Result<Trip> trip =
                   set_trip_email(core, args.text("tripId"), args.text("email"), shared->replace_dock_trip);
               if (!trip) return CommandOutcome::refuse(trip.error().sentence);
               std::string out;
               // Replies with the trip as the portal returned it, which is also what the records
               // now hold.
               write_trip(*trip, out);
               return CommandOutcome::reply(std::move(out));
             }});
  table.add(
      {"send_test_booking", RunOn::Task, {{"email", ArgKind::OptionalText}}, [](Core& core, const CommandArgs& args) {
         Result<ActivityItem> item = send_test_booking(core, args.optional_text("email"));
         if (!item) return CommandOutcome::refuse(item.error().sentence);
         return CommandOutcome::reply(activity_item_json(*item));
       }});
}

}  // namespace tessaro
