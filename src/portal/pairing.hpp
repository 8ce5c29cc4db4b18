// Pairing: joins this computer to an agency's account on the portal with
// the eight-character code the office reads in the portal.
//
//   if (auto refusal = pair_with_code(core, "k7px m3qd")) show(*refusal);
//
// pair_with_code checks the code, sends it with this computer's DeviceInfo
// (POST /pair), keeps the device token it receives (platform/token_store),
// records the agency and the device in the settings, takes the token into
// use, and then brings the rest of the program up to date: one heartbeat,
// the heartbeat loop, the folder watchers, the booking-program sources and
// the state the pages show.
//
// One pairing of a core at a time: a call while another is under way (the
// guided setup's command and the "--pair" of a second launch) is refused at
// once with kPairingBusySentence rather than made to wait. Waiting would
// hold the caller through the other pairing's request and heartbeat, only
// to end, in the usual case, with "already paired". The code is checked
// before this refusal, so a mistyped code still gets the code sentence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/settings.hpp"
#include "platform/device_info.hpp"
#include "portal/request_body.hpp"
#include "runtime/result.hpp"

namespace tessaro {

class Core;

// The capital letters without I and O, and the digits 2 to 9.
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

inline constexpr std::string_view kPairingCodeSentence =
    "Der Code hat acht Zeichen, zum Beispiel K7PX-M3QD. Bitte prüfen Sie die Eingabe.";
inline constexpr std::string_view kTokenNotStoredSentence =
    "Die Verbindung konnte auf diesem Computer nicht gespeichert werden.";
inline constexpr std::string_view kPairingBusySentence =
    "Dieser Computer wird gerade verbunden. Bitte warten Sie einen Moment.";

// "Dieser Computer ist bereits mit {agency} verbunden."
[[nodiscard]] std::string already_paired_sentence(std::string_view agency_name);
// PORTAL_HOST followed by " ist gerade nicht erreichbar. Bitte versuchen Sie
// es in einer Minute noch einmal.": every Unavailable answer to POST /pair.
[[nodiscard]] std::string pairing_unavailable_sentence();

// The answer to POST /pair. In the array form all three fields are needed.
struct PairResponse {
  std::string token;      // the bearer token of every later request
  std::string device_id;  // "deviceId": the portal's identifier of this computer
  Agency agency;          // null is a reading failure
};

template <>
struct JsonRecord<PairResponse> {
  static constexpr std::string_view name = "struct PairResponse";
  static const std::vector<JsonField<PairResponse>>& fields();
};

[[nodiscard]] Result<PairResponse> parse_pair_response(std::string_view body);

// The code to send, "K7PX-M3QD", from what a person typed: ASCII letters
// (made capitals) and digits kept, every other character dropped (blanks,
// hyphens, letters outside ASCII); none unless exactly 8 characters of
// kPairingAlphabet remain.
[[nodiscard]] std::optional<std::string> normalize_pairing_code(std::string_view typed);

// {"code": ..., "device": {"appVersion", "arch", "name", "osVersion",
// "platform"}}: written compactly with keys in ascending byte order.
[[nodiscard]] RequestBody pair_request_body(std::string_view code, const DeviceInfo& device);

// Step 12 of the pairing, run and waited for with no lock held: one round
// of the heartbeat, whose outcome the pairing does not look at.
using PairingHeartbeat = std::function<void(Core&)>;

// None on success, else the German sentence to show. Blocks for the length
// of the request, the heartbeat and the source scan: call it on a task of
// core.tasks (the command body, the command-line task), never on the main
// thread. Holds the Store lock only while the settings change and are
// saved, and no lock while it waits. Needs core.api; without a client it
// ends as if the portal could not be reached.
// Its round is a heartbeat_once whose answer no heartbeat remembers: the
// program passes its Heartbeat's round instead, so that the woken loop finds
// the answer fresh.
[[nodiscard]] std::optional<std::string> pair_with_code(Core& core, std::string_view code);
// The same with another heartbeat round (the program's Heartbeat::round;
// tests; an empty function leaves the round out).
[[nodiscard]] std::optional<std::string> pair_with_code(Core& core, std::string_view code,
                                                        const PairingHeartbeat& heartbeat);

// The one-at-a-time rule, exposed for what must not overlap a pairing and
// for tests: while a PairingSlot of a core exists, pair_with_code on that
// core answers kPairingBusySentence.
class PairingSlot {
 public:
  // None while another slot of `core` exists.
  [[nodiscard]] static std::optional<PairingSlot> try_take(const Core& core);

  PairingSlot(PairingSlot&& other) noexcept;
  PairingSlot& operator=(PairingSlot&&) = delete;
  PairingSlot(const PairingSlot&) = delete;
  PairingSlot& operator=(const PairingSlot&) = delete;
  ~PairingSlot();

 private:
  explicit PairingSlot(const Core* core) : core_(core) {}
  const Core* core_;  // null once moved from
};

}  // namespace tessaro
