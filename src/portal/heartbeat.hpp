// The status heartbeat: GET /status every 30 minutes, sooner after failures
// and whenever woken, keeps a paired computer in step with the portal (the
// agency, the device name, the keyword lists, the size limit, automatic
// import, the newest program version), tells online from offline, notices a
// rejected pairing and sends the daily diagnostics report.
//
// The decisions are apart from the I/O, so tests need neither a portal nor a
// thread: parse_status_response reads an answer, apply_status_to_settings
// decides what it changes, status_is_fresh and HeartbeatSchedule decide when
// the next request goes. heartbeat_once and run_heartbeat only drive them.
//
//   Heartbeat heartbeat(core);  // built by the composition root
//   heartbeat.start();          // its own thread, until stop()
//   (void)heartbeat.round();    // the pairing's first request, with the same memory
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_reader.hpp"
#include "core/settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/guarded.hpp"
#include "runtime/result.hpp"
#include "runtime/wake_signal.hpp"

namespace tessaro {

class Core;

inline constexpr Millis kStatusInterval{1'800'000};  // after Done and after a fresh answer
inline constexpr Millis kFirstBackoff{30'000};       // after the first failure in a row
inline constexpr Millis kLongestBackoff{300'000};    // from the fifth failure on
inline constexpr std::int64_t kStatusFreshSeconds = 59;
inline constexpr std::uint64_t kSmallestFileLimit = 1'048'576;  // 1 MiB
inline constexpr std::uint64_t kLargestFileLimit = 67'108'864;  // 64 MiB

// ---- the answer of GET /status ----

struct StatusDevice {
  std::string name;  // the name the portal keeps for this computer
};

struct Limits {
  std::optional<std::uint64_t> max_file_bytes;  // "maxFileBytes"; missing or null: none
};

// Every key may be missing. In the array form `agency` and `device` must be
// there (null allowed), the rest may be left off the end. `markers` and
// `limits` may be missing but not null.
struct StatusResponse {
  std::optional<Agency> agency;
  std::optional<StatusDevice> device;
  Markers markers;                            // missing: four empty lists
  Limits limits;                              // missing: no size limit
  std::optional<std::string> latest_version;  // "latestVersion"
  std::optional<bool> auto_import;            // "autoImport"
};

template <>
struct JsonRecord<StatusDevice> {
  static constexpr std::string_view name = "struct StatusDevice";
  static const std::vector<JsonField<StatusDevice>>& fields();
};
template <>
struct JsonRecord<Limits> {
  static constexpr std::string_view name = "struct Limits";
  static const std::vector<JsonField<Limits>>& fields();
};
template <>
struct JsonRecord<StatusResponse> {
  static constexpr std::string_view name = "struct StatusResponse";
  static const std::vector<JsonField<StatusResponse>>& fields();
};

// The reader handed to send_and_read. A failure anywhere refuses the whole
// answer. Any thread.
[[nodiscard]] Result<StatusResponse> parse_status_response(std::string_view body);

// ---- versions ----

// Trimmed of Unicode white space, every leading "v" (lower case only)
// removed, split at ".", "-" and "+"; the first three pieces read as
// unsigned decimal numbers. An empty piece, any other character or a number
// beyond 64 bits among those three gives none: "1.1.x", "", "V1.2.0".
// "1.2.3.4" is 1, 2, 3 and "1.1.7-beta" is 1, 1, 7. Any thread.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// Whether `candidate` is newer than `reference`: the first differing number
// decides, and a list that merely goes on is newer ("1.2.0" over "1.2", not
// the other way round). False when either cannot be read. The heartbeat and
// the updater both ask this. Any thread.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view reference);

// ---- applying an answer ----

// Equal element by element, byte for byte. The lists must be of one length.
[[nodiscard]] bool same_strings(std::span<const std::string> a, std::span<const std::string> b);

// What an answer changed that others must hear about.
struct StatusChanges {
  bool markers = false;      // all four keyword lists were replaced
  bool auto_import = false;  // automatic import was switched
  // The settings held no agency and the answer gives one: a settings.json
  // that was lost (its token kept) is paired again by this answer.
  bool paired_again = false;
};

// Brings one answer into the settings: the agency whole; the device's name
// (its id stays); the four keyword lists, only when the answer's agency list
// is not empty and some list differs; the size limit clamped to
// kSmallestFileLimit..kLargestFileLimit; automatic import. What the answer
// leaves out stays as it is. Any thread; the caller holds the Store lock.
[[nodiscard]] StatusChanges apply_status_to_settings(Settings& settings, const StatusResponse& status);

// When the portal last answered GET /status: the heartbeat's memory, which
// the freshness test reads.
using LastStatus = Guarded<std::optional<Instant>>;

// Everything a successful answer does, in this order: `last_status` := now;
// the settings changed and settings.json written (always, also when nothing
// changed); new keyword lists empty the recently refused files; paired
// again (an agency where the settings had none) restarts the watchers and
// wakes the upload worker; a switch of
// automatic import is logged, restarts the watchers, starts
// after_auto_import_change on core.tasks() without waiting and publishes the
// state; a newer latestVersion than the program's wakes the updater; the
// state is published; the online flag goes on.
// Any thread but the main thread, with no lock of the core held.
void apply_status(Core& core, const StatusResponse& status, LastStatus& last_status);

// ---- one round ----

enum class HeartbeatOutcome {
  Done,    // the answer was applied, or the portal answered 403
  Failed,  // a failure that may pass: back off
  Stop,    // no device token, or the portal rejected it: wait to be woken
};

// One GET /status with the device token and what follows from its outcome:
// 401 hands the token it sent to token_rejected (Stop); 403 logs WARN
// "status: {}" and counts as online (Done); Offline turns the online flag
// off (Failed); any other failure changes nothing (Failed). A success is
// applied (apply_status) and, when the last report is a day old or missing,
// the diagnostics report is sent and waited for; its outcome does not count.
// Blocks for the request: runs on the heartbeat's thread or on the pairing's
// task, never on the main thread; no lock of the core may be held. The two
// may run at once.
[[nodiscard]] HeartbeatOutcome heartbeat_once(Core& core, LastStatus& last_status);

// ---- when the next round goes ----

// What the loop's freshness test reads of the core.
struct StatusFreshness {
  bool online = false;
  std::optional<Instant> last_status_at;
  bool paired = false;
};

// Whether a request may be left out: online, paired, and the last answer at
// most kStatusFreshSeconds old in whole seconds (59.9 s still counts).
[[nodiscard]] bool status_is_fresh(const StatusFreshness& status, Instant now);

// The wait after the n-th failure in a row: 30 s doubled per further
// failure, at most 300 s (30, 60, 120, 240, 300, 300, ...). n = 0 reads as 1.
[[nodiscard]] Millis backoff_after_failures(std::uint32_t n);

// How long the loop waits for the next round; none: until woken.
using HeartbeatWait = std::optional<Millis>;

// The loop's decisions, one pass at a time, and its memory between passes:
// the failures in a row. A Done or a fresh answer resets them, a Failed
// adds one, a Stop leaves them. Owned by the heartbeat's thread; a test
// drives it on a FakeClock without one.
class HeartbeatSchedule {
 public:
  // One pass at `now`, after the start or a wait: with a fresh answer
  // (status_is_fresh) no request goes and a full interval follows; else
  // `round` runs and its outcome decides the wait.
  [[nodiscard]] HeartbeatWait step(Instant now, const StatusFreshness& status,
                                   const std::function<HeartbeatOutcome()>& round);
  // The wait after an outcome: Done kStatusInterval, Failed the back-off of
  // the new count, Stop none.
  [[nodiscard]] HeartbeatWait after(HeartbeatOutcome outcome);
  [[nodiscard]] std::uint32_t failures() const { return failures_; }

 private:
  std::uint32_t failures_ = 0;
};

// The loop of the heartbeat's thread. Each pass: the freshness test, else
// `round`, then a wait that ends at its time or at `wake`, whichever comes
// first (a wake-up sent while no wait ran ends the next one at once).
// Returns once `wake` is closed.
void run_heartbeat(Core& core, WakeSignal& wake, LastStatus& last_status,
                   const std::function<HeartbeatOutcome()>& round);

// The heartbeat duty: its wake-up, its memory of the last answer and its
// thread, started once at program start, paired or not.
class Heartbeat {
 public:
  explicit Heartbeat(Core& core);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // stop().
  ~Heartbeat();

  // Starts the thread with heartbeat_once as its round; a test hands in
  // another round.
  void start();
  void start(std::function<HeartbeatOutcome()> round);
  // Any thread: the next wait ends at once.
  void wake();
  // Closes the wake-up and joins the thread; a request under way finishes
  // first. Idempotent.
  void stop();

  // One heartbeat_once with this duty's memory (the pairing's request), on
  // the caller's thread; never the main thread.
  [[nodiscard]] HeartbeatOutcome round();
  [[nodiscard]] std::optional<Instant> last_status_at();

 private:
  Core& core_;
  WakeSignal wake_;
  LastStatus last_status_;
  std::thread thread_;
};

}  // namespace tessaro
