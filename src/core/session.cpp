#include "core/session.hpp"

#include <filesystem>
#include <system_error>

#include "core/core.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/watched_folders.hpp"
#include "platform/token_store.hpp"

namespace tessaro {

void set_online(Core& core, bool online) {
  if (core.online().exchange(online) == online) return;
  log_info(log_target::kCore, "server {}", online ? "reachable again" : "unreachable");
  if (online) {
    core.events().wake_updater();
    // The upload worker makes due what waited for the connection; an item
    // whose own upload failed keeps its retry step (upload_pass).
    core.events().wake_upload_worker();
  } else {
    core.events().wake_heartbeat();
  }
  emit_state(core);
}

void token_rejected(Core& core, const std::string& rejected_token) {
  {
    auto held = core.token().lock();
    if (!held->has_value() || **held != rejected_token) return;
  }
  log_warn(log_target::kCore, "token rejected by the server, back to setup");
  reset_to_setup(core);
  core.events().show_main_window();
}

void reset_to_setup(Core& core) {
  delete_device_token(core.data_dir());
  set_device_token(core, std::nullopt);
  {
    auto store = core.store().lock();
    for (const auto& item : store->queue) {
      std::error_code ec;
      std::filesystem::remove(core.data_dir() / "outbox" / item.file, ec);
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
  core.new_trips().lock()->clear();
  core.events().clear_trip();
  clear_recently_refused(core);
  restart_watchers(core);
  emit_state(core);
}

void clear_recently_refused(Core& core) { core.recently_refused().lock()->clear(); }

namespace {

// What a token that came late changes: the duties that need one look again.
void publish_token(Core& core) {
  // What stayed queued from the last run waits for the token, and the upload
  // worker's first pass may have found none yet.
  core.events().wake_upload_worker();
  core.events().wake_heartbeat();
  restart_watchers(core);
  emit_state(core);
}

}  // namespace

void read_token_at_start(Core& core, KeyringCall& call) {
  TokenStore store(core.data_dir(), system_keyring(), core.clock());
  take_token_read(core, store.read(), /*at_start=*/true);
  if (core.token_at_rest().get() != TokenAtRest::Locked) {
    if (device_token(core)) publish_token(core);
    return;
  }
  // The pages show the agency while the keyring waits for its unlock; the
  // prompt may wait for a long time, here and nowhere else.
  emit_state(core);
  take_token_read(core, store.read_unlocking(call), /*at_start=*/false);
  if (device_token(core)) publish_token(core);
}

}  // namespace tessaro
