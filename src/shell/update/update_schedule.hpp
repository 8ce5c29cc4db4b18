// When the program looks for an update and when it installs one.
//
// About a minute after start, then about hourly (sooner after a failed
// check, after a system sleep, or when woken because the portal names a
// newer version or the program came back online), the scheduler lets the
// updater download and stage what it finds. A staged update is installed
// only at a quiet moment: nothing is being taken in or sent, and the main
// window is closed or unused for 30 minutes. Then the program restarts
// without showing its window.
//
// The decisions are UpdateSchedule (pure, driven by wall-clock
// milliseconds) and is_quiet_moment; UpdateScheduler is the duty whose
// thread drives them. Log target "pelora_tessaro_lib::updater".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/permit.hpp"
#include "runtime/wake_signal.hpp"
#include "shell/update/update_restart.hpp"

namespace tessaro {

class Core;
struct UpdaterSlot;

inline constexpr Millis kUpdateTick{30'000};
inline constexpr std::int64_t kFirstUpdateCheckMs = 60'000;
inline constexpr std::int64_t kCheckAfterSuccessMs = 3'600'000;
inline constexpr std::int64_t kSpreadAfterSuccessMs = 600'000;
inline constexpr std::int64_t kCheckAfterFailureMs = 600'000;
inline constexpr std::int64_t kSpreadAfterFailureMs = 60'000;
inline constexpr std::int64_t kStandbyGapMs = 180'000;
inline constexpr std::int64_t kCheckAfterStandbyMs = 120'000;
inline constexpr std::int64_t kSpreadAfterStandbyMs = 60'000;
inline constexpr std::int64_t kFarthestPlanMs = 4'200'000;
inline constexpr std::int64_t kEarliestAfterWakeMs = 300'000;
inline constexpr std::int64_t kWindowQuietMs = 1'800'000;

// A spread: a UUID's 16 bytes (hyphenated text) as an unsigned 128-bit
// big-endian number modulo 2^63 - 1; each use reduces it further modulo
// its range. 0 for text that is not a UUID.
[[nodiscard]] std::uint64_t spread_of_uuid(std::string_view uuid);
// spread_of_uuid of a fresh random version-4 UUID.
[[nodiscard]] std::uint64_t draw_spread();

using SpreadSource = std::function<std::uint64_t()>;

// What one pass of the loop does.
struct UpdatePass {
  bool standby = false;  // more than kStandbyGapMs since the previous pass
  bool check = false;    // the next check is due
};

// The schedule's memory: the planned check, the last one and the time of
// the previous pass. Times are wall-clock milliseconds, so a system sleep
// shows as a gap between two passes.
class UpdateSchedule {
 public:
  // The start of the task at `now`: the first check kFirstUpdateCheckMs later.
  explicit UpdateSchedule(std::int64_t now, SpreadSource spread = draw_spread);

  // One pass at `now`, after a wait that ended by a wake-up (`woken`) or
  // by the tick. A wake-up brings the check forward (to now before the
  // first check, else to kEarliestAfterWakeMs after the last one but not
  // before now); a standby gap to within 2-3 minutes; a plan further away
  // than kFarthestPlanMs is drawn anew.
  [[nodiscard]] UpdatePass step(std::int64_t now, bool woken);
  // A check ended at `end`: the next one 60-70 minutes later, or 10-11
  // minutes after a failure.
  void checked(std::int64_t end, bool succeeded);

  [[nodiscard]] std::int64_t next_check() const { return next_check_; }
  [[nodiscard]] std::optional<std::int64_t> last_check() const { return last_check_; }

 private:
  SpreadSource spread_;
  std::int64_t next_check_;
  std::optional<std::int64_t> last_check_;  // set once a check has run
  std::int64_t last_tick_;
};

// What the quiet-moment test reads.
struct QuietInputs {
  bool transfer_busy = false;
  bool main_window_exists = false;
  std::uint64_t window_used_at = 0;  // ms since the epoch
  bool dialog_open = false;          // a file or folder dialog awaits its answer
};

// Nothing under way, no dialog open, and the main window (shown or hidden)
// either absent or unused for kWindowQuietMs at `t`.
[[nodiscard]] bool is_quiet_moment(const QuietInputs& in, std::int64_t t);

// Intakes, trip checks or uploads under way (the core's busy count), the
// trip put together by hand being sent, or `settling` files waiting to
// settle. Takes the booking lock briefly.
[[nodiscard]] bool is_transfer_busy(Core& core, std::uint64_t settling);

// The start of the task: takes `installingUpdate` out of the settings; when
// it named a version newer than the running one, that installation did not
// take effect (WARN "the update to {} did not install, {} runs again",
// `failedUpdate` := it), otherwise `failedUpdate` := null; saved only when
// `installingUpdate` was set. Then clears what an unfinished installation
// left: "update.bin" (nothing is staged at a start), the staging folder,
// and the kept old program once the installed folder holds the running
// version.
void settle_previous_installation(Core& core, UpdaterSlot& slot);

// The installation's side of a quit. A quit (or the scheduler's stop) asks
// an installation under way to stop before its exchange and waits for it
// (a few seconds: the unpacking and the version check); none starts after.
class InstallGate {
 public:
  // The installation: false once a quit was asked.
  [[nodiscard]] bool enter();
  void leave();
  [[nodiscard]] bool stop_requested() const { return stop_.load(); }
  // Any thread; no lock is held while it waits.
  void quit();

 private:
  std::mutex m_;
  std::condition_variable left_;
  bool inside_ = false;
  std::atomic<bool> stop_{false};
};

enum class InstallAttempt {
  NotQuiet,     // busy, a dialog open or the window in use: nothing done
  PermitTaken,  // the upload permit was not free: nothing done
  Failed,       // the failure steps ran; the schedule goes on
  Abandoned,    // the program is ending: undone, nothing marked failed
  Restarting,   // installed; the shell restarts the program (or a quit came first)
};

// The installation test and, at a quiet moment, the installation of the
// staged update at `t`: the upload permit is only tried; the staged
// update's signature is checked again against "update.bin" before the
// folder is replaced. On Restarting the permit stays taken in `kept` until
// the process is replaced or ends. A quit before the exchange abandons the
// installation: `installingUpdate` and `resumeHidden` are cleared, nothing
// is marked failed. A quit that came before the restart request leaves the
// new program for the next start, shown as an ordinary start. Blocks for
// the file work; the scheduler's thread.
[[nodiscard]] InstallAttempt try_install_update(Core& core, UpdaterSlot& slot, std::int64_t t, std::uint64_t settling,
                                                std::optional<PermitGuard>& kept, InstallGate& gate);

// After the exec into the installed update failed with `why`: puts the old
// program back (swap_back_update), runs the failure steps of a failed
// installation (`failedUpdate` := the version, `installingUpdate` cleared)
// and executes the old program again, which starts without its window as
// the restart would have. Returns only when that fails too, with its text;
// the caller then ends the process.
[[nodiscard]] std::string recover_failed_restart(Core& core, UpdaterSlot& slot, const std::string& executable,
                                                 const std::string& why, const ExecProgram& exec = exec_program);

// The count of files waiting to settle (FolderWatching::pending). Any thread.
using SettlingCount = std::function<std::uint64_t()>;

// The loop of the scheduler's thread: settle_previous_installation, then a
// pass every kUpdateTick or at a wake-up of `wake`. Returns when `wake` is
// closed, when `gate` abandoned an installation, or once an installation has
// asked for the restart: then with the upload permit, which the caller
// keeps until the process is replaced.
[[nodiscard]] std::optional<PermitGuard> run_update_schedule(Core& core, UpdaterSlot& slot, WakeSignal& wake,
                                                             const SettlingCount& settling, InstallGate& gate,
                                                             SpreadSource spread = draw_spread);

// The update scheduler duty: its wake-up signal and its thread.
class UpdateScheduler {
 public:
  // `slot` outlives the scheduler.
  UpdateScheduler(Core& core, UpdaterSlot& slot, SettlingCount settling);
  UpdateScheduler(const UpdateScheduler&) = delete;
  UpdateScheduler& operator=(const UpdateScheduler&) = delete;
  // stop().
  ~UpdateScheduler();

  void start();
  // Any thread (CoreEvents::wake_updater): the next wait ends at once.
  void wake();
  // Ends the loop and joins its thread; a check under way finishes first
  // (60 s at most), an installation stops before its exchange. Idempotent.
  void stop();
  // The main loop has ended for a quit: an installation under way stops
  // before its exchange or finishes it; waits for it. Any thread.
  void quit() { gate_.quit(); }

 private:
  Core& core_;
  UpdaterSlot& slot_;
  SettlingCount settling_;
  WakeSignal wake_;
  InstallGate gate_;
  // The upload permit of an installation that asked for the restart: held
  // until the process is replaced, so no upload starts in that moment.
  std::optional<PermitGuard> kept_;
  std::thread thread_;
};

}  // namespace tessaro
