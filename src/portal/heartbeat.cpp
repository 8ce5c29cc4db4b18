#include "portal/heartbeat.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/source_scan.hpp"
#include "core/watched_folders.hpp"
#include "portal/api.hpp"
#include "portal/diagnostics.hpp"
#include "runtime/text.hpp"

namespace tessaro {

// The array form of the answer must reach `device` (null allowed), so
// ["x"] and [{"name":"A"}] are refused while [null, null] is read; the
// object form may leave out any key.
const std::vector<JsonField<StatusResponse>>& JsonRecord<StatusResponse>::fields() {
  static const std::vector<JsonField<StatusResponse>> f = {
      field("agency", &StatusResponse::agency, kInArray),
      field("device", &StatusResponse::device, kInArray),
      field("markers", &StatusResponse::markers),
      field("limits", &StatusResponse::limits),
      field("latestVersion", &StatusResponse::latest_version),
      field("autoImport", &StatusResponse::auto_import),
  };
  return f;
}

const std::vector<JsonField<StatusDevice>>& JsonRecord<StatusDevice>::fields() {
  static const std::vector<JsonField<StatusDevice>> f = {
      field("name", &StatusDevice::name, kRequired),
  };
  return f;
}

// [] is refused: the one element must be given, though it may be null.
const std::vector<JsonField<Limits>>& JsonRecord<Limits>::fields() {
  static const std::vector<JsonField<Limits>> f = {
      field("maxFileBytes", &Limits::max_file_bytes, kInArray),
  };
  return f;
}

Result<StatusResponse> parse_status_response(std::string_view body) { return read_json<StatusResponse>(body); }

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  std::vector<std::uint64_t> numbers;
  while (numbers.size() < 3) {
    const std::size_t end = rest.find_first_of(".-+");
    const std::string_view piece = rest.substr(0, end);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars takes no sign, no blank and no prefix, and says when the
    // number does not fit: exactly the digits-only rule.
    const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || stop != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(value);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return numbers;
}

bool is_newer_version(std::string_view candidate, std::string_view reference) {
  const auto c = parse_version(candidate);
  const auto r = parse_version(reference);
  if (!c || !r) return false;
  // Lexicographic, and a list that is the beginning of the other is the
  // smaller one: what the comparison of vectors already does.
  return *c > *r;
}

bool same_strings(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

bool same_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && same_strings(a, b);
}

bool same_markers(const Markers& a, const Markers& b) {
  return same_list(a.booking, b.booking) && same_list(a.agency, b.agency) && same_list(a.travel, b.travel) &&
         same_list(a.non_travel, b.non_travel);
}

}  // namespace

StatusChanges apply_status_to_settings(Settings& settings, const StatusResponse& status) {
  StatusChanges changes;
  changes.paired_again = !settings.agency && status.agency;
  if (status.agency) settings.agency = *status.agency;
  if (status.device) {
    std::optional<std::string> id = settings.device ? settings.device->id : std::nullopt;
    settings.device = Device{std::move(id), status.device->name};
  }
  // Without agency keywords recognition could not tell this agency's
  // documents from any other's: such an answer leaves all four lists as
  // they are, not just the empty one.
  if (!status.markers.agency.empty() && !same_markers(status.markers, settings.markers)) {
    settings.markers = status.markers;
    changes.markers = true;
  }
  if (status.limits.max_file_bytes) {
    settings.max_file_bytes = std::clamp(*status.limits.max_file_bytes, kSmallestFileLimit, kLargestFileLimit);
  }
  if (status.auto_import && *status.auto_import != settings.auto_import) {
    settings.auto_import = *status.auto_import;
    changes.auto_import = true;
  }
  return changes;
}

namespace {

// What follows a switch of automatic import besides the watch: the window
// bridge in line, then the diagnostics report. Blocks for the report.
void after_auto_import_change(Core& core) {
  sync_window_auftrag_bridge(core);
  send_diagnostics(core);
}

}  // namespace

void apply_status(Core& core, const StatusResponse& status, LastStatus& last_status) {
  *last_status.lock() = core.clock().now();

  StatusChanges changes;
  {
    auto store = core.store().lock();
    changes = apply_status_to_settings(store->settings, status);
    // Also when nothing changed: the file then carries what the portal
    // confirmed, whatever an earlier failed write left.
    save_settings(*store);
  }

  // Files refused under the old lists may pass under the new ones.
  if (changes.markers) clear_recently_refused(core);

  if (changes.paired_again) {
    // What waited for the pairing goes on now, as after a pairing: the
    // folders are watched again (and searched for what came meanwhile),
    // and the documents queued before settings.json was lost are sent
    // without waiting for the next one to be queued.
    log_info(log_target::kPairing, "paired again with {} by the portal's status answer", status.agency->name);
    restart_watchers(core);
    core.events().wake_upload_worker();
  }

  if (changes.auto_import) {
    // Read again: a second round running at the same time (the pairing's)
    // may have switched it once more, and the log must tell the state now.
    const bool on = core.store().lock()->settings.auto_import;
    log_info(log_target::kCore, "automatic import switched {} by the agency", on ? "on" : "off");
    if (!changes.paired_again) restart_watchers(core);
    // It sends the diagnostics report, which must not hold up the round.
    // The pool joins its tasks before the rest of the core goes, so the
    // reference outlives the task.
    Core* c = &core;
    (void)core.tasks().spawn([c] { after_auto_import_change(*c); });
    emit_state(core);
  }

  if (status.latest_version && is_newer_version(*status.latest_version, core.version())) core.events().wake_updater();

  emit_state(core);
  set_online(core, true);
}

HeartbeatOutcome heartbeat_once(Core& core, LastStatus& last_status) {
  const std::optional<std::string> token = device_token(core);
  if (!token) return HeartbeatOutcome::Stop;
  // A core built without a portal client (tests that need none) has nobody
  // to ask: it waits to be woken like an unpaired one.
  if (!core.has_api()) return HeartbeatOutcome::Stop;

  const ApiRequest request = api_request(core.api(), HttpMethod::Get, "/status", *token);
  ApiResult<StatusResponse> answer = send_and_read<StatusResponse>(request, parse_status_response);
  if (!answer) {
    const ApiError& error = answer.error();
    switch (error.kind) {
      case ApiErrorKind::Unauthorized:
        // The token this request carried: a pairing made meanwhile holds
        // another one, which this answer says nothing about.
        token_rejected(core, *token);
        return HeartbeatOutcome::Stop;
      case ApiErrorKind::Blocked:
        // The portal answered, so it is reachable; asking sooner than the
        // interval would not lift the block.
        log_warn(log_target::kHeartbeat, "status: {}", api_error_message(error));
        set_online(core, true);
        return HeartbeatOutcome::Done;
      case ApiErrorKind::Offline: set_online(core, false); return HeartbeatOutcome::Failed;
      case ApiErrorKind::Rejected:
      case ApiErrorKind::Unavailable: return HeartbeatOutcome::Failed;
    }
    return HeartbeatOutcome::Failed;
  }

  apply_status(core, answer.value(), last_status);

  const std::optional<std::string> last_report = core.store().lock()->settings.last_diagnostics_at;
  if (diagnostics_due(last_report, now_millis(core))) send_diagnostics(core);
  return HeartbeatOutcome::Done;
}

bool status_is_fresh(const StatusFreshness& status, Instant now) {
  if (!status.online || !status.last_status_at || !status.paired) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *status.last_status_at).count();
  return age <= kStatusFreshSeconds;
}

Millis backoff_after_failures(std::uint32_t n) {
  const std::uint32_t doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(n, 1) - 1, 8);
  return std::min(kLongestBackoff, kFirstBackoff * (std::int64_t{1} << doublings));
}

HeartbeatWait HeartbeatSchedule::after(HeartbeatOutcome outcome) {
  switch (outcome) {
    case HeartbeatOutcome::Done: failures_ = 0; return kStatusInterval;
    case HeartbeatOutcome::Failed:
      if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
      return backoff_after_failures(failures_);
    case HeartbeatOutcome::Stop: return std::nullopt;
  }
  return std::nullopt;
}

HeartbeatWait HeartbeatSchedule::step(Instant now, const StatusFreshness& status,
                                      const std::function<HeartbeatOutcome()>& round) {
  // A woken loop that finds the last answer fresh (the pairing's own round a
  // moment ago, a short sleep of the computer) does not ask again.
  if (status_is_fresh(status, now)) {
    failures_ = 0;
    return kStatusInterval;
  }
  return after(round());
}

namespace {

StatusFreshness read_freshness(Core& core, LastStatus& last_status) {
  StatusFreshness status;
  status.online = core.online().load();
  // Each lock on its own and in turn: the freshness test never holds two.
  status.last_status_at = *last_status.lock();
  status.paired = is_paired(core);
  return status;
}

}  // namespace

void run_heartbeat(Core& core, WakeSignal& wake, LastStatus& last_status,
                   const std::function<HeartbeatOutcome()>& round) {
  HeartbeatSchedule schedule;
  while (!wake.is_closed()) {
    const HeartbeatWait wait = schedule.step(core.clock().now(), read_freshness(core, last_status), round);
    (void)wake.wait_for(wait.value_or(Millis::max()));
  }
}

Heartbeat::Heartbeat(Core& core) : core_(core), wake_(core.clock()) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::start() {
  start([this] { return round(); });
}

void Heartbeat::start(std::function<HeartbeatOutcome()> round) {
  thread_ = std::thread([this, round = std::move(round)] { run_heartbeat(core_, wake_, last_status_, round); });
}

void Heartbeat::wake() { wake_.notify(); }

void Heartbeat::stop() {
  wake_.close();
  if (thread_.joinable()) thread_.join();
}

HeartbeatOutcome Heartbeat::round() { return heartbeat_once(core_, last_status_); }

std::optional<Instant> Heartbeat::last_status_at() { return *last_status_.lock(); }

}  // namespace tessaro
