// Core: the one shared state object of the running program. Built once by
// create_core and shared by every command, task and closure until the
// process ends.
//
// Locks: every Guarded<> member has a mutex of its own, held only for short,
// non-blocking work, never across a request, a wait, a dialog or a child
// process. The Store lock (SharedStore) is held for the change only; the
// files a hold changed are written as it ends, before its thread goes on. Where two are ever held together the Store lock comes first (the
// state snapshot reads the update status under it). The booking lock is
// never held together with the Store lock or the dock lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/folder_watch.hpp"
#include "core/records.hpp"
#include "core/source.hpp"
#include "core/shared_store.hpp"
#include "core/store.hpp"
#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/permit.hpp"
#include "runtime/task_pool.hpp"
#include "runtime/wake_signal.hpp"

namespace tessaro {

class ApiClient;    // portal: the one HTTP client
struct BookingSlot; // pipeline: the trip put together by hand and its sending flag
struct DockSlot;    // shell: the dock window's state
struct WindowReads; // pipeline: window reads of the booking program in progress

inline constexpr std::size_t kRecentlyRefusedCap = 500;
inline constexpr std::size_t kNewTripsCap = 20;

struct SourceScan {
  std::optional<Instant> last_scan_at;  // when the latest scan finished
  std::vector<SourceDetection> results; // one per source
};

struct Core;

// What the layers above the core plug in at start-up (before any task runs;
// read without a lock afterwards). Each may be empty; tests set what they
// need.
struct CoreHooks {
  // Main thread: applies the pending tray model (refresh_tray_menu).
  std::function<void(Core&)> refresh_tray_menu;
  // Main thread: shows the main window.
  std::function<void(Core&)> show_main_window;
  // Any thread, no lock held: empties the trip put together by hand and
  // saves booking.json.
  std::function<void(Core&)> clear_booking;
  // Housekeeping thread: re-checks the watched folders for files that no
  // event announced.
  std::function<void(Core&)> recheck_folders;
  // Any thread: PDF files opened with the program (the trip put together by
  // hand takes them).
  std::function<void(Core&, const std::vector<std::filesystem::path>&)> open_files;
};

struct Core {
  Core(Shell& shell, Clock& clock, std::filesystem::path data_dir);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  Shell& app;
  Clock& clock;
  const std::filesystem::path data_dir;
  std::string version;

  std::shared_ptr<ApiClient> api;
  std::vector<std::unique_ptr<Source>> sources;

  SharedStore store;
  Guarded<std::optional<std::string>> token;
  Guarded<SourceScan> source_scan;
  Guarded<UpdateStatus> update_status;
  Guarded<std::deque<std::string>> recently_refused;  // oldest first
  Guarded<std::unique_ptr<FolderWatch>> watcher;
  Guarded<std::optional<TrayModel>> tray_model;
  std::atomic<bool> tray_refresh_pending{false};

  std::atomic<std::uint64_t> intake_jobs{0};
  Permit intake_permits{"intake", 2};
  Permit upload_permit{"upload", 1};

  WakeSignal wake_uploader;
  WakeSignal wake_heartbeat;
  WakeSignal wake_updater;
  WakeSignal wake_dock;
  // Closed when the program stops; the housekeeping tick sleeps on it.
  WakeSignal stop_housekeeping;
  // Closed by ~Core; a scheduled diagnostics send sleeps on it, so the task
  // pool's join does not wait out the rest of its minute.
  WakeSignal stop_diagnostics;

  Guarded<std::optional<Instant>> last_status_at;
  Guarded<std::deque<ActivityItem>> new_trips;  // oldest first
  Guarded<std::optional<std::string>> pending_trip;
  Guarded<std::optional<Instant>> last_diagnostics_at;
  std::atomic<bool> diagnostics_scheduled{false};
  std::atomic<std::uint64_t> window_used_at{0};

  std::shared_ptr<WindowReads> window_reads;
  std::shared_ptr<BookingSlot> booking;
  std::shared_ptr<DockSlot> dock;

  std::atomic<bool> online{true};

  // Declared last and in this order so that they go first: the task pool
  // joins its tasks while the blocking pool and the hooks they use still
  // exist.
  CoreHooks hooks;
  BlockingPool blocking;
  TaskPool tasks;
};

// Builds the core: loads the Store, reads the device token (dropped when the
// settings name no agency), sets up the sources' scan slots. The portal
// client, the sources and the hooks are plugged in by the caller.
[[nodiscard]] std::shared_ptr<Core> create_core(Shell& shell, Clock& clock, const std::filesystem::path& data_dir,
                                                std::vector<std::unique_ptr<Source>> sources = {});

// A device token is held and the settings name an agency.
[[nodiscard]] bool is_paired(Core& core);
// Paired, and `onboarded` is true or absent.
[[nodiscard]] bool is_setup_finished(Core& core);

[[nodiscard]] std::optional<std::string> device_token(Core& core);
void set_device_token(Core& core, std::optional<std::string> token);
// Removes "device-token" from the data folder; every error is ignored.
void delete_device_token(const std::filesystem::path& data_dir);

// UTC milliseconds since the epoch on the core's clock.
[[nodiscard]] std::int64_t now_millis(const Core& core);

// Reports every change of the online flag once.
void set_online(Core& core, bool online);
// The portal no longer accepts `rejected_token`: back to the guided setup,
// unless the token held now is another one (a late answer to a request made
// under an older pairing changes nothing).
void token_rejected(Core& core, const std::string& rejected_token);
// Forgets the pairing and everything taken in under it.
void reset_to_setup(Core& core);
void clear_recently_refused(Core& core);

}  // namespace tessaro
