#include "portal/pairing.hpp"

#include <fmt/format.h>

#include <memory>
#include <unordered_set>
#include <utility>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/source_scan.hpp"
#include "core/watched_folders.hpp"
#include "platform/token_store.hpp"
#include "portal/api.hpp"
#include "portal/device_json.hpp"
#include "portal/heartbeat.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {
namespace {

constexpr std::size_t kCodeLength = 8;

// The cores with a pairing under way. The Core has no member for it, and a
// pairing holds its Core by reference throughout, so an address cannot be
// reused while it is listed. The lock is held for the insert or erase only.
Guarded<std::unordered_set<const Core*>>& pairing_cores() {
  static Guarded<std::unordered_set<const Core*>> cores;
  return cores;
}

[[nodiscard]] char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

[[nodiscard]] bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string already_paired_sentence(std::string_view agency_name) {
  return fmt::format("Dieser Computer ist bereits mit {} verbunden.", agency_name);
}

std::string pairing_unavailable_sentence() {
  return fmt::format("{} ist gerade nicht erreichbar. Bitte versuchen Sie es in einer Minute noch einmal.",
                     build::PORTAL_HOST);
}

const std::vector<JsonField<PairResponse>>& JsonRecord<PairResponse>::fields() {
  static const std::vector<JsonField<PairResponse>> f = {
      field("token", &PairResponse::token, kRequired),
      field("deviceId", &PairResponse::device_id, kRequired),
      field("agency", &PairResponse::agency, kRequired),
  };
  return f;
}

Result<PairResponse> parse_pair_response(std::string_view body) { return read_json<PairResponse>(body); }

std::optional<std::string> normalize_pairing_code(std::string_view typed) {
  std::string kept;
  // Byte by byte: every byte of a character outside ASCII is 0x80 or above
  // and so dropped with the character.
  for (const char c : typed) {
    if (is_ascii_alnum(c)) kept.push_back(ascii_upper(c));
  }
  if (kept.size() != kCodeLength) return std::nullopt;
  for (const char c : kept) {
    if (kPairingAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

RequestBody pair_request_body(std::string_view code, const DeviceInfo& device) {
  RequestBody body = RequestBody::object();
  body["code"] = std::string(code);
  body["device"] = sorted_json(to_json_value(device));
  return body;
}

std::optional<PairingSlot> PairingSlot::try_take(const Core& core) {
  if (!pairing_cores().lock()->insert(&core).second) return std::nullopt;
  return PairingSlot(&core);
}

PairingSlot::PairingSlot(PairingSlot&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}

PairingSlot::~PairingSlot() {
  if (core_ != nullptr) pairing_cores().lock()->erase(core_);
}

std::optional<std::string> pair_with_code(Core& core, std::string_view code) {
  return pair_with_code(core, code, [](Core& c) {
    LastStatus forgotten;
    (void)heartbeat_once(c, forgotten);
  });
}

std::optional<std::string> pair_with_code(Core& core, std::string_view typed, const PairingHeartbeat& heartbeat) {
  const std::optional<std::string> code = normalize_pairing_code(typed);
  if (!code) return std::string(kPairingCodeSentence);

  const std::optional<PairingSlot> slot = PairingSlot::try_take(core);
  if (!slot) return std::string(kPairingBusySentence);

  // The start's first look at the keyring comes first: a token it finds
  // (or one behind a locked keyring) is a pairing, and one it drops for want
  // of an agency must go before this pairing writes its own.
  core.token_at_rest().wait_for_answer(core.clock());
  if (is_paired_or_locked(core)) {
    std::string agency_name;
    {
      auto store = core.store().lock();
      if (store->settings.agency) agency_name = store->settings.agency->name;
    }
    return already_paired_sentence(agency_name);
  }

  // A core built without its client (some tests build one) cannot send
  // anything: it ends as if the portal could not be reached.
  if (!core.has_api()) return api_error_message(ApiError::offline());
  const ApiClient& client = core.api();

  ApiRequest request = api_request(client, HttpMethod::Post, "/pair", std::nullopt);
  request.set_json_body(pair_request_body(*code, client.device()));
  ApiResult<PairResponse> answer = send_and_read<PairResponse>(request, parse_pair_response);
  if (!answer) {
    // A busy portal, an odd status or an unreadable answer: the person can
    // only try again, whatever the portal's own text said.
    if (answer.error().kind == ApiErrorKind::Unavailable) return pairing_unavailable_sentence();
    return api_error_message(answer.error());
  }
  PairResponse paired = std::move(answer).value();

  // First the token at rest, then the settings, then the token in memory:
  // a failure here leaves the program as unpaired as it was.
  Result<TokenWrite> kept = TokenStore(core.data_dir(), system_keyring(), core.clock()).write(paired.token);
  if (!kept) {
    log_error(log_target::kPairing, "token not stored: {}", kept.error().detail);
    return std::string(kTokenNotStoredSentence);
  }
  log_info(log_target::kPairing, "{}", kept->log_line);

  {
    auto store = core.store().lock();
    Settings& settings = store->settings;
    settings.agency = paired.agency;
    settings.device = Device{.id = paired.device_id, .name = client.device().name};
    settings.paused = false;
    settings.onboarded = false;
    // Cleared so that the first successful heartbeat sends the diagnostics
    // report at once.
    settings.last_diagnostics_at.reset();
    save_settings(*store);
  }
  set_device_token(core, std::move(paired.token));
  log_info(log_target::kPairing, "paired with {}", paired.agency.name);

  // A heartbeat that finds the token rejected already resets the computer;
  // the pairing still ends with success.
  if (heartbeat) heartbeat(core);
  core.events().wake_heartbeat();
  restart_watchers(core);
  refresh_sources(core, /*force=*/true);
  emit_state(core);
  return std::nullopt;
}

}  // namespace tessaro
