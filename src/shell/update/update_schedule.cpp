#include "shell/update/update_schedule.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "pipeline/trip/trip.hpp"
#include "portal/heartbeat.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/uuid.hpp"
#include "shell/update/update_install.hpp"
#include "shell/update/update_restart.hpp"
#include "shell/update/update_signature.hpp"
#include "shell/update/updater.hpp"

namespace tessaro {
namespace {

std::int64_t spread_in(std::uint64_t r, std::int64_t range) {
  return static_cast<std::int64_t>(r % static_cast<std::uint64_t>(range));
}

// "update.bin" whole, or the file system's message.
Result<std::string> read_update_file(const std::filesystem::path& path, std::uint64_t most) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error::io(fmt::format("could not read {}: {}", path.string(), std::strerror(errno)));
  std::string bytes;
  if (const int e = read_up_to(fd.get(), most + 1, bytes); e != 0) {
    return Error::io(fmt::format("could not read {}: {}", path.string(), std::strerror(e)));
  }
  if (bytes.size() > most) return Error::io(fmt::format("{} is larger than an update may be", path.string()));
  return bytes;
}

void remove_update_file(Core& core) {
  std::error_code ignored;
  std::filesystem::remove(core.data_dir() / kUpdateFileName, ignored);
}

QuietInputs quiet_inputs(Core& core, std::uint64_t settling) {
  return QuietInputs{is_transfer_busy(core, settling), core.shell().window_exists(kMainWindow),
                     core.window_used_at().load(), core.shell().open_dialogs() > 0};
}

// The failure steps of an installation: `resume_hidden` as given (false
// when the program goes on running), the version moved into `failedUpdate`.
void mark_installation_failed(Core& core, bool resume_hidden) {
  {
    auto store = core.store().lock();
    store->settings.resume_hidden = resume_hidden;
    store->settings.failed_update = std::exchange(store->settings.installing_update, std::nullopt);
    save_settings(*store);
  }
  remove_update_file(core);
  set_update_status(core, UpdateState::Idle, std::nullopt);
}

// Holds the gate for one installation.
class GateEntry {
 public:
  explicit GateEntry(InstallGate& gate) : gate_(gate), entered_(gate.enter()) {}
  ~GateEntry() {
    if (entered_) gate_.leave();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  [[nodiscard]] bool entered() const { return entered_; }

 private:
  InstallGate& gate_;
  bool entered_;
};

// Steps 5 to 9 of an installation, with the permit held. The version of a
// failure before the settings were changed is none.
Result<void> install_staged(Core& core, UpdaterSlot& slot, const InstallGate& gate) {
  std::optional<StagedUpdate> staged;
  {
    auto held = lock_staged_update(slot);
    staged = std::exchange(*held, std::nullopt);
  }
  if (!staged) return Error::io("nothing staged");
  const UpdaterConfig& config = slot.config;
  auto bytes = read_update_file(core.data_dir() / kUpdateFileName, config.max_archive_bytes);
  if (!bytes) return bytes.take_error();
  {
    auto store = core.store().lock();
    store->settings.resume_hidden = true;
    store->settings.installing_update = staged->version;
    save_settings(*store);
  }
  log_info(log_target::kUpdater, "installing update {}", staged->version);
  // The file may have been changed or cut since the download.
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return Error::io("updater key: " + key.error().detail);
  if (auto verified = verify_minisign(*bytes, staged->signature, *key); !verified) return verified.take_error();
  if (!config.installed_folder) return Error::io("the program does not run from an installed folder");
  InstallSeams seams = config.install;
  seams.stop_requested = [&gate] { return gate.stop_requested(); };
  auto installed = install_unpacked_update(*config.installed_folder, *bytes, staged->version, seams);
  if (!installed) return installed.take_error();
  if (installed->unsynced) log_warn(log_target::kUpdater, "{}", *installed->unsynced);
  return Ok{};
}

}  // namespace

std::uint64_t spread_of_uuid(std::string_view uuid) {
  // 128 bits as a high and a low half; the reduction modulo 2^63 - 1 goes
  // through 2^64 = 2 (mod 2^63 - 1), so no 128-bit type is needed.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int digits = 0;
  for (const char c : uuid) {
    if (c == '-') continue;
    const int v = hex_digit_value(c);
    if (v < 0 || digits == 32) return 0;
    if (digits < 16) {
      high = (high << 4) | static_cast<std::uint64_t>(v);
    } else {
      low = (low << 4) | static_cast<std::uint64_t>(v);
    }
    ++digits;
  }
  if (digits != 32) return 0;
  constexpr std::uint64_t kModulus = 9'223'372'036'854'775'807ULL;  // 2^63 - 1
  const auto reduce = [](std::uint64_t x) { return x % kModulus; };
  // value = high * 2^64 + low = high * 2 + low (mod m)
  const std::uint64_t h = reduce(high);
  const std::uint64_t twice = reduce(h + h);  // h < 2^63, so h + h fits
  return reduce(twice + reduce(low));         // both below 2^63: the sum fits
}

std::uint64_t draw_spread() { return spread_of_uuid(new_uuid_v4()); }

UpdateSchedule::UpdateSchedule(std::int64_t now, SpreadSource spread)
    : spread_(std::move(spread)), next_check_(now + kFirstUpdateCheckMs), last_tick_(now) {}

UpdatePass UpdateSchedule::step(std::int64_t now, bool woken) {
  if (woken) {
    const std::int64_t soonest = last_check_ ? std::max(*last_check_ + kEarliestAfterWakeMs, now) : now;
    next_check_ = std::min(next_check_, soonest);
  }
  const std::uint64_t r = spread_();
  const std::int64_t gap = now - last_tick_;
  last_tick_ = now;
  UpdatePass pass;
  pass.standby = gap > kStandbyGapMs;
  if (pass.standby) {
    next_check_ = std::min(next_check_, now + kCheckAfterStandbyMs + spread_in(r, kSpreadAfterStandbyMs));
  }
  // A wall clock set back leaves the plan far ahead.
  if (next_check_ > now + kFarthestPlanMs) {
    next_check_ = now + kCheckAfterSuccessMs + spread_in(r, kSpreadAfterSuccessMs);
  }
  pass.check = now >= next_check_;
  return pass;
}

void UpdateSchedule::checked(std::int64_t end, bool succeeded) {
  const std::uint64_t r = spread_();
  last_check_ = end;
  next_check_ = succeeded ? end + kCheckAfterSuccessMs + spread_in(r, kSpreadAfterSuccessMs)
                          : end + kCheckAfterFailureMs + spread_in(r, kSpreadAfterFailureMs);
}

bool is_quiet_moment(const QuietInputs& in, std::int64_t t) {
  if (in.transfer_busy || in.dialog_open) return false;
  if (!in.main_window_exists) return true;
  return t - static_cast<std::int64_t>(in.window_used_at) >= kWindowQuietMs;
}

bool is_transfer_busy(Core& core, std::uint64_t settling) {
  if (core.busy().jobs() != 0 || settling != 0) return true;
  return core.booking().lock()->sending;
}

void settle_previous_installation(Core& core, UpdaterSlot& slot) {
  const std::string running = core.version();
  std::optional<std::string> installing;
  bool failed = false;
  {
    auto store = core.store().lock();
    installing = std::exchange(store->settings.installing_update, std::nullopt);
    if (installing) {
      failed = is_newer_version(*installing, running);
      store->settings.failed_update = failed ? installing : std::nullopt;
      save_settings(*store);
    }
  }
  if (failed) log_warn(log_target::kUpdater, "the update to {} did not install, {} runs again", *installing, running);
  // Nothing is staged at a start, so the file of an earlier run is only
  // taking room; unless the settings screen's download already began.
  const bool staging = slot.download_running.load() || slot.staged.lock()->has_value();
  std::error_code ec;
  if (!staging && std::filesystem::remove(core.data_dir() / kUpdateFileName, ec)) {
    log_info(log_target::kUpdater, "removed the leftover {}", (core.data_dir() / kUpdateFileName).string());
  }
  if (!slot.config.installed_folder) return;
  const std::filesystem::path& installed = *slot.config.installed_folder;
  // The kept old program goes only while the installed folder holds the
  // program that runs: never the one copy that may still start.
  std::string said;
  {
    std::ifstream in(installed / kBundleVersionFile);
    std::getline(in, said);
  }
  for (const auto& removed : remove_installation_leftovers(installed, said == running)) {
    log_info(log_target::kUpdater, "removed the leftover {}", removed);
  }
}

bool InstallGate::enter() {
  std::lock_guard g(m_);
  if (stop_.load()) return false;
  inside_ = true;
  return true;
}

void InstallGate::leave() {
  {
    std::lock_guard g(m_);
    inside_ = false;
  }
  left_.notify_all();
}

void InstallGate::quit() {
  std::unique_lock g(m_);
  stop_.store(true);
  left_.wait(g, [this] { return !inside_; });
}

InstallAttempt try_install_update(Core& core, UpdaterSlot& slot, std::int64_t t, std::uint64_t settling,
                                  std::optional<PermitGuard>& kept, InstallGate& gate) {
  if (!is_quiet_moment(quiet_inputs(core, settling), t)) return InstallAttempt::NotQuiet;
  const GateEntry entry(gate);
  if (!entry.entered()) return InstallAttempt::Abandoned;
  std::optional<PermitGuard> permit = core.upload_permit().try_acquire();
  if (!permit) return InstallAttempt::PermitTaken;
  // An upload or an intake may have begun between the test and the permit.
  const QuietInputs now_in = quiet_inputs(core, settling);
  if (!is_quiet_moment(now_in, t)) return InstallAttempt::NotQuiet;
  if (now_in.main_window_exists) {
    const std::int64_t unused = std::max<std::int64_t>(0, t - static_cast<std::int64_t>(now_in.window_used_at));
    log_info(log_target::kUpdater, "installing the update with the window unused for {} minutes", unused / 60'000);
  }

  if (auto installed = install_staged(core, slot, gate); !installed) {
    if (installed.error().kind == ErrorKind::Cancelled) {
      // A quit: the next start is an ordinary one and may try the version again.
      log_info(log_target::kUpdater, "update install stopped: the program is ending");
      {
        auto store = core.store().lock();
        store->settings.resume_hidden = false;
        store->settings.installing_update = std::nullopt;
        save_settings(*store);
      }
      remove_update_file(core);
      return InstallAttempt::Abandoned;
    }
    log_error(log_target::kUpdater, "update install failed: {}", installed.error().detail);
    mark_installation_failed(core, false);
    return InstallAttempt::Failed;  // the permit goes back here
  }
  remove_update_file(core);
  kept = std::move(permit);
  if (!restart_into(core.shell(), (*slot.config.installed_folder / kBundleExecutable).string())) {
    // The quit came first and wins: the new program is installed and
    // settles at the next start, which the user makes and so sees.
    log_info(log_target::kUpdater, "update installed, the program is ending: it runs at the next start");
    auto store = core.store().lock();
    store->settings.resume_hidden = false;
    save_settings(*store);
  }
  return InstallAttempt::Restarting;
}

std::string recover_failed_restart(Core& core, UpdaterSlot& slot, const std::string& executable, const std::string& why,
                                   const ExecProgram& exec) {
  log_error(log_target::kUpdater, "restart into {} failed: {}", executable, why);
  if (!slot.config.installed_folder) return why;
  if (auto back = swap_back_update(*slot.config.installed_folder); !back) {
    log_error(log_target::kUpdater, "update install failed: {}", back.error().detail);
    return why;
  }
  log_error(log_target::kUpdater, "update install failed: the new program did not start ({}), {} is back", why,
            core.version());
  // Started again at once, as the restart would have been: without its window.
  mark_installation_failed(core, true);
  return exec(executable);
}

std::optional<PermitGuard> run_update_schedule(Core& core, UpdaterSlot& slot, WakeSignal& wake,
                                               const SettlingCount& settling, InstallGate& gate, SpreadSource spread) {
  settle_previous_installation(core, slot);
  UpdateSchedule schedule(now_millis(core), std::move(spread));
  std::optional<PermitGuard> kept;
  while (true) {
    const bool woken = wake.wait_for(kUpdateTick);
    if (wake.is_closed()) return std::nullopt;
    const std::int64_t now = now_millis(core);
    const UpdatePass pass = schedule.step(now, woken);
    if (pass.standby) {
      log_info(log_target::kUpdater, "woke from standby, looking for updates soon");
      core.events().wake_heartbeat();
    }
    if (pass.check) {
      auto done = download_and_stage_update(core, slot, false);
      if (!done) log_info(log_target::kUpdater, "update check: {}", done.error().detail);
      schedule.checked(now_millis(core), done.ok());
    }
    if (core.update_status().lock()->state == UpdateState::Ready) {
      const std::uint64_t waiting = settling ? settling() : 0;
      // The process ends with the restart: no further pass may take the
      // emptied slot for a failed installation.
      const InstallAttempt attempt = try_install_update(core, slot, now, waiting, kept, gate);
      if (attempt == InstallAttempt::Restarting) return kept;
      if (attempt == InstallAttempt::Abandoned) return std::nullopt;
    }
  }
}

UpdateScheduler::UpdateScheduler(Core& core, UpdaterSlot& slot, SettlingCount settling)
    : core_(core), slot_(slot), settling_(std::move(settling)), wake_(core.clock()) {}

UpdateScheduler::~UpdateScheduler() { stop(); }

void UpdateScheduler::start() {
  thread_ = std::thread([this] { kept_ = run_update_schedule(core_, slot_, wake_, settling_, gate_); });
}

void UpdateScheduler::wake() { wake_.notify(); }

void UpdateScheduler::stop() {
  gate_.quit();
  wake_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro
