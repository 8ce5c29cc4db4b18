#include "portal/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <utility>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/source_scan.hpp"
#include "platform/device_info.hpp"
#include "portal/api.hpp"
#include "runtime/guarded.hpp"
#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "runtime/wake_signal.hpp"

namespace tessaro {
namespace {

const std::array<std::filesystem::path, 2> kSystemOsRelease = {"/etc/os-release", "/usr/lib/os-release"};

RequestBody text_or_null(const std::optional<std::string>& text) {
  return text ? RequestBody(*text) : RequestBody(nullptr);
}

RequestBody source_entries(Core& core) {
  RequestBody list = RequestBody::array();
  const std::vector<SourceDetection> statuses = source_statuses(core);
  const std::size_t count = std::min(core.sources().size(), statuses.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Source& source = *core.sources()[i];
    list.push_back({
        {"id", std::string(source.id())},
        {"installPath", text_or_null(statuses[i].install_path)},
        {"installed", statuses[i].installed},
        {"label", std::string(source.label())},
        {"running", statuses[i].running},
    });
  }
  return list;
}

RequestBody folder_entries(const std::vector<WatchedFolder>& folders) {
  RequestBody list = RequestBody::array();
  for (const auto& folder : folders) {
    std::error_code ec;
    list.push_back({
        {"builtIn", folder.kind != FolderKind::Own},
        {"exists", std::filesystem::exists(folder.path, ec)},
        {"origin", std::string(json_enum_name(folder.origin))},
        {"path", utf8_lossy(folder.path.native())},
    });
  }
  return list;
}

}  // namespace

std::optional<std::string> report_os_version(std::span<const std::filesystem::path> os_release_files) {
  for (const auto& file : os_release_files) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    // The first file that exists is the only one that counts, even when it
    // lacks the key.
    auto pretty = read_env_file_value(file, "PRETTY_NAME");
    if (pretty && !pretty->empty()) return utf8_lossy(*pretty);
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_watched_folder(const std::vector<WatchedFolder>& folders, const std::filesystem::path& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const WatchedFolder& f) { return same_path(f.path, path); });
}

RequestBody build_diagnostics_report(Core& core) { return build_diagnostics_report(core, kSystemOsRelease); }

RequestBody build_diagnostics_report(Core& core, std::span<const std::filesystem::path> os_release_files) {
  // RequestBody keeps its members in a std::map: every object below comes
  // out in ascending byte order of its keys whatever order they go in.
  RequestBody report = RequestBody::object();
  report["sources"] = source_entries(core);

  // The folder list takes the Store lock itself, so the switch is read
  // first and on its own.
  const bool auto_import = core.store().lock()->settings.auto_import;
  std::vector<WatchedFolder> kept;
  if (auto_import) {
    for (auto& folder : watched_folders(core)) {
      if (folder.on) kept.push_back(std::move(folder));
    }
  }
  report["watchedFolders"] = folder_entries(kept);

  const DeviceInfo device = core.has_api() ? core.api().device() : current_device_info();
  report["platform"] = device.platform;
  report["arch"] = device.arch;
  report["osVersion"] = text_or_null(report_os_version(os_release_files));
  report["appVersion"] = core.version();

  RequestBody note = RequestBody::array();
  {
    auto store = core.store().lock();
    const Settings& s = store->settings;
    report["paused"] = s.paused;
    report["counts"] = {
        {"failed", s.stats.failed},         {"pdfSeen", s.stats.pdf_seen}, {"pending", store->queue.size()},
        {"recognized", s.stats.recognized}, {"sent", s.stats.sent},        {"unrecognized", s.stats.unrecognized},
    };
    // folderStats is a std::map: its paths come in ascending order.
    for (const auto& [path, stats] : s.folder_stats) {
      if (!is_watched_folder(kept, path)) continue;
      note.push_back(
          fmt::format("{}: {} gesehen, {} erkannt, {} gesendet", path, stats.seen, stats.recognized, stats.sent));
    }
  }
  report["note"] = std::move(note);
  return report;
}

bool diagnostics_due(const std::optional<std::string>& last_diagnostics_at, std::int64_t now_millis) {
  if (!last_diagnostics_at) return true;
  const std::optional<std::int64_t> then = parse_rfc3339(*last_diagnostics_at);
  // A value nobody can read would otherwise block the report for good.
  if (!then) return true;
  const std::int64_t age_seconds = (now_millis - *then) / 1000;  // toward zero
  return age_seconds >= kDiagnosticsIntervalSeconds;
}

void send_diagnostics(Core& core) {
  const std::optional<std::string> token = device_token(core);
  if (!token) return;
  // A core built without a portal client (tests that need none) has nobody
  // to report to.
  if (!core.has_api()) return;

  refresh_sources(core, false);
  ApiRequest request = api_request(core.api(), HttpMethod::Post, "/diagnostics", *token);
  request.set_json_body(build_diagnostics_report(core));
  const ApiResult<Ok> sent = send_and_read_value(request);
  if (!sent) {
    // Left as it was, so the heartbeat's next round tries again.
    log_info(log_target::kDiagnostics, "diagnostics not sent: {}", api_error_message(sent.error()));
    return;
  }
  auto store = core.store().lock();
  store->settings.last_diagnostics_at = rfc3339_now(core.clock());
  save_settings(*store);
}

Millis scheduled_diagnostics_wait(std::optional<Instant> last_scheduled, Instant now) {
  if (!last_scheduled) return Millis::zero();
  const Millis passed = now - *last_scheduled;
  if (passed >= kScheduledDiagnosticsGap) return Millis::zero();
  return kScheduledDiagnosticsGap - passed;
}

// What the scheduled sends share with their tasks; it outlives the
// Diagnostics that made it for as long as a task holds it.
struct Diagnostics::State {
  explicit State(Clock& clock) : stop(clock) {}
  // Closed by close() (and ~Diagnostics): a waiting send gives up, so the
  // task pool's join does not wait out the rest of its minute.
  WakeSignal stop;
  std::atomic<bool> scheduled{false};
  Guarded<std::optional<Instant>> last_scheduled_at;
};

namespace {

// The scheduled send itself, on a task of core.tasks(): waits out the rest of
// the minute since the last scheduled send, then sends. The flag is cleared
// before the send, so a request during the send starts the next wait.
void run_scheduled_diagnostics(Core& core, Diagnostics::State& state, const DiagnosticsSender& send) {
  const Instant start = core.clock().now();
  const Instant due = start + scheduled_diagnostics_wait(*state.last_scheduled_at.lock(), start);
  // Against the deadline, not a length: a wake-up of the signal that is not
  // its close must not make the wait start over.
  for (Instant now = start; now < due; now = core.clock().now()) {
    (void)state.stop.wait_until(due);
    if (state.stop.is_closed()) return;
  }
  state.scheduled.store(false);
  *state.last_scheduled_at.lock() = core.clock().now();
  send(core);
}

}  // namespace

Diagnostics::Diagnostics(Core& core, DiagnosticsSender send)
    : core_(core), send_(std::move(send)), state_(std::make_shared<State>(core.clock())) {}

Diagnostics::~Diagnostics() { close(); }

void Diagnostics::close() { state_->stop.close(); }

void Diagnostics::schedule() {
  // One exchange: of any number of callers at once exactly one finds the
  // flag clear and starts the task; the others are folded into its send.
  if (state_->scheduled.exchange(true)) return;
  // The pool joins its tasks before the core goes, so the core outlives the
  // task; the state is the task's own share.
  const bool started =
      core_.tasks().spawn([c = &core_, state = state_, send = send_] { run_scheduled_diagnostics(*c, *state, send); });
  // A pool that is shutting down runs nothing more; the flag must not claim
  // a send that will never come.
  if (!started) state_->scheduled.store(false);
}

}  // namespace tessaro
