// Core: what the duties of the running program share (shell, clock, data
// folder, Store, token, online flag, permits, busy count, pools, and the few
// records several modules keep). Built once by create_core; the composition
// root (app/) builds the duties over it, and each duty owns its own state.
//
// Locks: every Guarded<> member has a mutex of its own, held only for short,
// non-blocking work, never across a request, a wait, a dialog or a child
// process. The Store lock (SharedStore) is held for the change only; the
// files a hold changed go to disk with the next batch, and its thread waits
// for that batch (or, inside a WriteBehind, waits once for all its holds).
// Where two are ever held together the Store lock comes first (the state
// snapshot reads the update status under it). The booking lock is never
// held together with the Store lock or the dock lock. docs/architecture.md
// lists the order of every lock of the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/booking.hpp"
#include "core/core_events.hpp"
#include "core/records.hpp"
#include "core/shared_store.hpp"
#include "core/source.hpp"
#include "core/store.hpp"
#include "core/window_reads.hpp"
#include "platform/shell.hpp"
#include "platform/token_store.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/permit.hpp"
#include "runtime/task_pool.hpp"

namespace tessaro {

class ApiClient;  // portal: the one HTTP client

inline constexpr std::size_t kRecentlyRefusedCap = 500;
inline constexpr std::size_t kNewTripsCap = 20;

struct SourceScan {
  std::optional<Instant> last_scan_at;   // when the latest scan finished
  std::vector<SourceDetection> results;  // one per source
};

// The busy count: intakes, trip checks and uploads under way. The updater's
// quiet-moment test reads it; each job counts for as long as its guard
// lives.
class BusyCount {
 public:
  class Guard {
   public:
    explicit Guard(BusyCount& count) : count_(count) { count_.jobs_.fetch_add(1); }
    ~Guard() { count_.jobs_.fetch_sub(1); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BusyCount& count_;
  };

  [[nodiscard]] Guard count() { return Guard(*this); }
  [[nodiscard]] std::uint64_t jobs() const { return jobs_.load(); }

 private:
  std::atomic<std::uint64_t> jobs_{0};
};

// Where the device token at rest stands. A desktop start asks the keyring
// on a thread of its own (its answer, or its unlock prompt, must not hold
// the window, the tray or a SIGTERM): Reading until the first answer, then
// Read (the token, or none, is known) or Locked (the keyring holds a token
// behind its lock, so the computer is not taken for unpaired and nothing is
// reset for want of it).
enum class TokenAtRest { Reading, Read, Locked };

class TokenState {
 public:
  [[nodiscard]] TokenAtRest get() const;
  void set(TokenAtRest state);
  // Until the first answer is in (no longer Reading). That answer comes
  // without a prompt and within the keyring's patience.
  void wait_for_answer(Clock& clock);

 private:
  mutable std::mutex m_;  // protects state_; cv_ is notified under it
  std::condition_variable cv_;
  TokenAtRest state_ = TokenAtRest::Read;
};

class Core {
 public:
  Core(Shell& shell, Clock& clock, std::filesystem::path data_dir);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  [[nodiscard]] Shell& shell() const { return shell_; }
  [[nodiscard]] Clock& clock() const { return clock_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] const std::string& version() const { return version_; }
  void set_version(std::string version) { version_ = std::move(version); }

  // What the layers above hear of the core. The composition root sets it
  // once, before any duty or task starts, and keeps it alive until the core
  // goes; until then nobody listens.
  [[nodiscard]] CoreEvents& events() const { return *events_; }
  void set_events(CoreEvents& events) { events_ = &events; }

  // The portal client; set once at start-up, before any task runs.
  [[nodiscard]] ApiClient& api() const { return *api_; }
  [[nodiscard]] bool has_api() const { return api_ != nullptr; }
  void set_api(std::shared_ptr<ApiClient> api) { api_ = std::move(api); }

  // The booking-program sources, fixed at start-up, and their latest scan.
  [[nodiscard]] const std::vector<std::unique_ptr<Source>>& sources() const { return sources_; }
  void set_sources(std::vector<std::unique_ptr<Source>> sources);
  [[nodiscard]] Guarded<SourceScan>& source_scan() { return source_scan_; }

  [[nodiscard]] SharedStore& store() { return store_; }
  [[nodiscard]] Guarded<std::optional<std::string>>& token() { return token_; }
  [[nodiscard]] TokenState& token_at_rest() { return token_at_rest_; }
  [[nodiscard]] Guarded<UpdateStatus>& update_status() { return update_status_; }
  // Keys of refused documents, oldest first, at most kRecentlyRefusedCap.
  [[nodiscard]] Guarded<std::deque<std::string>>& recently_refused() { return recently_refused_; }
  // The watched folders with the folders they resolve to, as found at the
  // latest rebuild of the watch (note_watch_rebuild); empty before one.
  [[nodiscard]] Guarded<std::vector<ResolvedFolder>>& resolved_folders() { return resolved_folders_; }
  // Trips the portal made new, oldest first, at most kNewTripsCap.
  [[nodiscard]] Guarded<std::deque<ActivityItem>>& new_trips() { return new_trips_; }
  // The trip code handed over with --trip, waiting to be shown.
  [[nodiscard]] Guarded<std::optional<std::string>>& pending_trip() { return pending_trip_; }

  // The portal answered the latest request (see set_online in session.hpp).
  [[nodiscard]] std::atomic<bool>& online() { return online_; }

  [[nodiscard]] BusyCount& busy() { return busy_; }
  [[nodiscard]] Permit& intake_permits() { return intake_permits_; }
  [[nodiscard]] Permit& upload_permit() { return upload_permit_; }

  // The trip put together by hand (filled by load_booking at start-up):
  // the trip's commands, intake and transfer, the dock, the updater and the
  // reset share it. The window reads of the booking program in progress
  // (none on this platform): the dock's hand-over registers them, the
  // intake takes them.
  [[nodiscard]] BookingSlot& booking() { return booking_; }
  [[nodiscard]] WindowReads& window_reads() { return window_reads_; }

  // When the main window was last used (milliseconds since the epoch; 0:
  // not since the start). Set by the window's events and `window_used`,
  // read by the update scheduler's quiet-moment rule.
  [[nodiscard]] std::atomic<std::uint64_t>& window_used_at() { return window_used_at_; }

  [[nodiscard]] BlockingPool& blocking() { return blocking_; }
  [[nodiscard]] TaskPool& tasks() { return tasks_; }

 private:
  Shell& shell_;
  Clock& clock_;
  const std::filesystem::path data_dir_;
  std::string version_;
  NoCoreEvents no_events_;
  CoreEvents* events_ = &no_events_;

  std::shared_ptr<ApiClient> api_;
  std::vector<std::unique_ptr<Source>> sources_;
  Guarded<SourceScan> source_scan_;

  SharedStore store_;
  Guarded<std::optional<std::string>> token_;
  TokenState token_at_rest_;
  Guarded<UpdateStatus> update_status_;
  Guarded<std::deque<std::string>> recently_refused_;
  Guarded<std::vector<ResolvedFolder>> resolved_folders_;
  Guarded<std::deque<ActivityItem>> new_trips_;
  Guarded<std::optional<std::string>> pending_trip_;
  std::atomic<bool> online_{true};

  BusyCount busy_;
  Permit intake_permits_{"intake", 2};
  Permit upload_permit_{"upload", 1};

  BookingSlot booking_;
  WindowReads window_reads_;
  std::atomic<std::uint64_t> window_used_at_{0};

  // Declared last and in this order so that they go first: the task pool
  // joins its tasks while the blocking pool still exists.
  BlockingPool blocking_;
  TaskPool tasks_;
};

// When create_core reads the device token at rest: at once (tests, and
// runs without a desktop keyring), or later through read_token_at_start on
// a thread of the caller's (the desktop start).
enum class TokenReading { AtOnce, Later };

// Builds the core: loads the Store, reads the device token (dropped when the
// settings name no agency) unless told to leave it for later, sets up the
// sources' scan slots. The portal client and the events are plugged in by
// the caller (the composition root).
[[nodiscard]] std::shared_ptr<Core> create_core(Shell& shell, Clock& clock, const std::filesystem::path& data_dir,
                                                std::vector<std::unique_ptr<Source>> sources = {},
                                                TokenReading reading = TokenReading::AtOnce);

// Takes a read of the token at rest into use. `at_start`: the read the
// start makes before anybody can pair, which drops a token the settings
// have no agency for; a later read (after an unlock) only adds a token where
// none is held. A locked read changes nothing but the state: no reset.
void take_token_read(Core& core, TokenRead stored, bool at_start);

// Paired, or the settings name an agency whose token waits behind a locked
// keyring: what the pages show and the pairing refuses to pair again.
[[nodiscard]] bool is_paired_or_locked(Core& core);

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

}  // namespace tessaro
