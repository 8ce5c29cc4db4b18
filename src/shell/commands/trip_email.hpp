// The two commands that talk to the portal outside the upload queue:
// set_trip_email puts the customer's address on a trip and carries the
// portal's trip into every place that keeps it (the activity list, the
// new-trip list, the dock's hand-over result); send_test_booking asks for a
// test booking and records the answer like an upload ("Testbuchung", the
// last transfer time, the trip notification).
//
//   CommandTable table;
//   register_trip_email_commands(table, {.replace_dock_trip = dock_takes_trip});
//
// No lock is held while a request is under way; the Store lock, the
// new-trip list's lock and the dock's are taken one after another, never
// two at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "portal/answers.hpp"
#include "portal/api.hpp"
#include "portal/api_error.hpp"
#include "runtime/result.hpp"

namespace tessaro {

class Core;
class CommandTable;

inline constexpr std::string_view kTripNotFoundSentence = "Diese Reise wurde nicht gefunden.";
inline constexpr std::string_view kBadEmailSentence = "Diese E-Mail-Adresse sieht nicht richtig aus.";
inline constexpr std::size_t kMaxEmailBytes = 200;
inline constexpr std::string_view kTestBookingFileName = "Testbuchung";

// The dock's part of set_trip_email: when its hand-over result shows the
// trip with `trip.id`, it takes `trip` in its place and refreshes the dock
// window (its height, then the "dock" event). Called on the command's task
// with no lock of the core held; it takes the dock's lock itself. Empty:
// there is no dock.
using DockTripReplacer = std::function<void(Core& core, const Trip& trip)>;

struct TripEmailOptions {
  DockTripReplacer replace_dock_trip;
};

// Registers set_trip_email and send_test_booking.
void register_trip_email_commands(CommandTable& table, TripEmailOptions options = {});

// ---- the bodies; task threads, no lock held ----

// Refuses, in this order and before anything is sent: a trip id that is no
// portal identifier (kTripNotFoundSentence); an address that is not 1 to
// kMaxEmailBytes bytes once trimmed of Unicode white space
// (kBadEmailSentence); not paired; then the failed request's sentence (a 401
// first goes back to the guided setup, a request that did not get through
// marks the portal offline). On success the portal's trip replaces every
// copy of it and is the answer.
[[nodiscard]] Result<Trip> set_trip_email(Core& core, const std::string& trip_id, std::string_view email,
                                          const DockTripReplacer& replace_dock_trip = {});

// Refuses when not paired (checked first), else with the failed request's
// sentence as set_trip_email does. The address is trimmed; none or an empty
// one sends {}. On success: lastTransferAt now, the trip notification when
// notifications are on, the activity item recorded first in the list, the
// state published; the item is the answer.
[[nodiscard]] Result<ActivityItem> send_test_booking(Core& core, const std::optional<std::string>& email);

// ---- the requests; one attempt each, no state changed ----

// POST "/trips/{trip_id}/email" with {"email": email}; the id must have
// passed is_valid_id.
[[nodiscard]] ApiResult<TripResponse> request_trip_email(const ApiClient& client, std::string_view token,
                                                         std::string_view trip_id, std::string_view email);

// POST "/test-booking" with {"email": email}, or {} without one.
[[nodiscard]] ApiResult<DocumentResponse> request_test_booking(const ApiClient& client, std::string_view token,
                                                               const std::optional<std::string>& email);

}  // namespace tessaro
