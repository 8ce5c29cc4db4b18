// The updater: asks the portal's update manifest for a newer version,
// downloads and verifies its archive, and keeps it as the staged update
// (in memory, and its bytes as "update.bin" in the data folder) until the
// update scheduler installs it at a quiet moment.
//
//   UpdaterSlot slot(built_in_updater_config(core));  // the composition root's
//   download_and_stage_update(core, slot, false);    // the schedule's call
//
// Locks: the update status, the staged slot and the Store are each held
// briefly and never two at once here; the status is announced after its
// lock is released. No lock is held across a request. Log target
// "pelora_tessaro_lib::updater".
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "portal/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/result.hpp"
#include "shell/update/update_install.hpp"

namespace tessaro {

class Core;

namespace log_target {
inline constexpr std::string_view kUpdater = "pelora_tessaro_lib::updater";
}

inline constexpr std::string_view kUpdateManifestPath = "/tessaro/latest.json";
inline constexpr std::string_view kUpdateFileName = "update.bin";
inline constexpr Millis kUpdaterTimeout{60'000};
// The archive's download has no total time: a slow line may take long for
// it. It fails when fewer than kDownloadLowSpeedBytes arrive per second for
// kDownloadLowSpeedTime (a line that has stalled).
inline constexpr long kDownloadLowSpeedBytes = 1024;
inline constexpr Millis kDownloadLowSpeedTime{60'000};
// An archive beyond this is refused while it arrives; no more than this is
// ever held in memory.
inline constexpr std::size_t kMaxUpdateArchiveBytes = std::size_t{256} * 1024 * 1024;

// One request of the updater. Any thread; blocks for the request.
using UpdateFetch = std::function<HttpOutcome(const HttpRequest& request)>;
// Writes all of `bytes` to `fd`: 0 or the errno (write_all).
using UpdateWrite = std::function<int(int fd, std::string_view bytes)>;

struct UpdaterConfig {
  // Base64 of the minisign public-key file whose key signs the archives.
  std::string public_key;
  // Plain HTTP for the manifest and the archive; only for a loopback API base.
  bool allow_plain_http = false;
  // The folder an installation replaces; none when the program does not run
  // from an installed folder (then every installation fails).
  std::optional<std::filesystem::path> installed_folder;
  // Empty: the portal client's HTTP client.
  UpdateFetch fetch;
  std::size_t max_archive_bytes = kMaxUpdateArchiveBytes;
  // Empty: write_all. Tests: a disk that fills up.
  UpdateWrite write;
  // The installation's seams (tests); empty members: the real steps.
  InstallSeams install;
};

// What the updater keeps of a verified download to install it later.
struct StagedUpdate {
  std::string version;
  std::string signature;  // checked again against "update.bin" when installing
};

// The updater's state: one per process, made by the composition root and
// handed by reference to the scheduler, the command and the functions here.
struct UpdaterSlot {
  explicit UpdaterSlot(UpdaterConfig c) : config(std::move(c)) {}
  UpdaterSlot(const UpdaterSlot&) = delete;
  UpdaterSlot& operator=(const UpdaterSlot&) = delete;

  const UpdaterConfig config;
  // The staged update; empty at start, whatever "update.bin" holds.
  Guarded<std::optional<StagedUpdate>> staged;
  // `update_download_running`: one run of download_and_stage_update at a time.
  std::atomic<bool> download_running{false};
};

// The built-in key, plain HTTP when the core's API base is a loopback base,
// and the installed folder of the running executable.
[[nodiscard]] UpdaterConfig built_in_updater_config(const Core& core);

// The staged slot's lock.
[[nodiscard]] Guarded<std::optional<StagedUpdate>>::Lock lock_staged_update(UpdaterSlot& slot);

// A newer version the manifest offers.
struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
};

// Asks the manifest once (60 s at most). None: the manifest names no newer
// version than the running one. An error carries the updater's own text in
// its detail: "bad update URL: ...", a refused plain-HTTP address, a failed
// request, an unreadable manifest or one without this system's entry.
// Blocks for the request; no lock of the core may be held.
[[nodiscard]] Result<std::optional<OfferedUpdate>> check_for_update(Core& core, const UpdaterSlot& slot);

// Checks, and downloads and stages a newer version (see the .cpp for the
// steps). Success also when another run is under way or nothing new was
// found; an error carries its text in the detail. `user_asked` (the
// settings screen) ignores `failedUpdate`. Blocks; any thread but the main
// thread; no lock of the core may be held.
[[nodiscard]] Result<void> download_and_stage_update(Core& core, UpdaterSlot& slot, bool user_asked);

// Replaces the status under its lock, releases it, then emit_state.
void set_update_status(Core& core, UpdateState state, std::optional<std::string> version);

}  // namespace tessaro
