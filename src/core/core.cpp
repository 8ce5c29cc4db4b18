#include "core/core.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "build_config.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/watched_folders.hpp"
#include "platform/token_store.hpp"
#include "runtime/text.hpp"

namespace tessaro {

Core::Core(Shell& shell, Clock& shared_clock, std::filesystem::path dir)
    : app(shell),
      clock(shared_clock),
      data_dir(std::move(dir)),
      version(build::VERSION),
      wake_uploader(shared_clock),
      wake_heartbeat(shared_clock),
      wake_updater(shared_clock),
      wake_dock(shared_clock),
      stop_housekeeping(shared_clock),
      stop_diagnostics(shared_clock),
      blocking(shared_clock),
      tasks(shared_clock) {}

Core::~Core() {
  // The folder watch goes first: its channel closes with it, which ends the
  // settle loop that the task pool is about to join.
  {
    std::unique_ptr<FolderWatch> watch = std::move(*watcher.lock());
    watch.reset();
  }
  stop_diagnostics.close();
  intake_permits.close();
  upload_permit.close();
}

std::shared_ptr<Core> create_core(Shell& shell, Clock& clock, const std::filesystem::path& data_dir,
                                  std::vector<std::unique_ptr<Source>> sources) {
  auto core = std::make_shared<Core>(shell, clock, data_dir);
  Store loaded = load_store_files(data_dir);
  const bool has_agency = loaded.settings.agency.has_value();
  *core->store.lock() = std::move(loaded);

  // The keyring, else the file; either way trimmed, and none when empty or
  // unreadable (such a file stays).
  TokenRead stored = TokenStore(data_dir).read();
  if (!stored.log_line.empty()) log_info(log_target::kPairing, "{}", stored.log_line);
  auto token = std::move(stored.token);
  if (token && !has_agency) {
    delete_device_token(data_dir);
    token.reset();
  }
  *core->token.lock() = std::move(token);

  core->sources = std::move(sources);
  core->source_scan.lock()->results.assign(core->sources.size(), SourceDetection{});
  return core;
}

bool is_paired(Core& core) {
  const bool has_token = core.token.lock()->has_value();
  if (!has_token) return false;
  return core.store.lock()->settings.agency.has_value();
}

bool is_setup_finished(Core& core) {
  if (!is_paired(core)) return false;
  return core.store.lock()->settings.onboarded.value_or(true);
}

std::optional<std::string> device_token(Core& core) { return *core.token.lock(); }

void set_device_token(Core& core, std::optional<std::string> token) { *core.token.lock() = std::move(token); }

void delete_device_token(const std::filesystem::path& data_dir) { TokenStore(data_dir).remove(); }

std::int64_t now_millis(const Core& core) { return core.clock.wall_millis(); }

void set_online(Core& core, bool online) {
  if (core.online.exchange(online) == online) return;
  log_info(log_target::kCore, "server {}", online ? "reachable again" : "unreachable");
  if (online) {
    core.wake_updater.notify();
    {
      auto store = core.store.lock();
      for (auto& item : store->queue) item.next_attempt_at = 0;
      save_queue(*store);
    }
    core.wake_uploader.notify();
  } else {
    core.wake_heartbeat.notify();
  }
  emit_state(core);
}

void token_rejected(Core& core, const std::string& rejected_token) {
  {
    auto held = core.token.lock();
    if (!held->has_value() || **held != rejected_token) return;
  }
  log_warn(log_target::kCore, "token rejected by the server, back to setup");
  reset_to_setup(core);
  if (core.hooks.show_main_window) {
    Core* c = &core;
    core.app.post_to_main([c] { c->hooks.show_main_window(*c); });
  }
}

void reset_to_setup(Core& core) {
  delete_device_token(core.data_dir);
  set_device_token(core, std::nullopt);
  {
    auto store = core.store.lock();
    for (const auto& item : store->queue) {
      std::error_code ec;
      std::filesystem::remove(core.data_dir / "outbox" / item.file, ec);
    }
    store->queue.clear();
    save_queue(*store);
    store->seen.clear();
    store->seen_set.clear();
    save_seen(*store);
    store->activity.clear();
    save_activity(*store);
    store->skipped.clear();
    save_skipped(*store);
    auto& s = store->settings;
    s.agency.reset();
    s.device.reset();
    s.markers.agency.clear();
    s.last_transfer_at.reset();
    s.last_diagnostics_at.reset();
    s.paused = false;
    s.onboarded = false;
    save_settings(*store);
  }
  core.new_trips.lock()->clear();
  if (core.hooks.clear_booking) core.hooks.clear_booking(core);
  clear_recently_refused(core);
  restart_watchers(core);
  emit_state(core);
}

void clear_recently_refused(Core& core) { core.recently_refused.lock()->clear(); }

}  // namespace tessaro
