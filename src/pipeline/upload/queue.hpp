// The upload queue worker: sends the documents waiting in the outbox to the
// portal, one at a time, the oldest due file first, and records each
// outcome.
//
//   UploadWorker worker(core);  // upload_worker.hpp: its own thread for the whole run
//   worker.start();
//
// The decisions are pure and apart from the I/O: upload_retry_delay is the
// retry schedule, choose_upload picks the item and says whether it is due,
// upload_outcome_of reads a failed request, trip_notification_body words
// the notification. upload_pass drives one round of them on the core;
// run_upload_worker only sleeps between rounds. Tests run upload_pass on a
// FakeClock with a fake send and no thread.
//
// What an attempt ends in:
//   sent           a DocumentResponse, whatever its status: out of queue and outbox
//   refused        Rejected by the portal: out of queue and outbox, `failed` + 1
//   file missing   no outbox file: out of the queue, nothing sent
//   postponed      Offline, Blocked, Unavailable, or an outbox file that exists
//                  but cannot be read now: stays queued, waits longer each time
//   token rejected Unauthorized, or no token any more: token_rejected
//
// Locks: the Store lock is taken only for moments (the choice, a deletion,
// the counters, the queue update) and never across the permit, a request or
// a wait; record_activity and add_new_trip take their own locks.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/core.hpp"
#include "core/records.hpp"
#include "portal/answers.hpp"
#include "portal/api_error.hpp"
#include "portal/diagnostics.hpp"
#include "portal/documents.hpp"
#include "runtime/clock.hpp"

namespace tessaro {

// The waits after a postponed attempt, by the raised `attempts`: 1 → 15 s,
// ..., 7 → 30 min, 8 and more → an hour.
inline constexpr std::array<std::int64_t, 8> kUploadRetryDelaysSeconds = {15, 30, 60, 120, 300, 600, 1'800, 3'600};

inline constexpr std::string_view kQueuedSentence = "Wird übertragen.";
inline constexpr std::string_view kFileGoneSentence = "Die Datei ist nicht mehr vorhanden.";
inline constexpr std::string_view kWaitingForConnectionSentence = "Wartet auf die Internetverbindung.";

// ---- decisions; pure, any thread ----

// The wait after the postponement that raised `attempts` to this value:
// index min(attempts - 1, 7); 0 (a count that wrapped round) reads as 1.
[[nodiscard]] Millis upload_retry_delay(std::uint32_t attempts);

// Brings back every due time that lies more than the schedule's longest wait
// ahead of `now_millis` to now plus that wait: the wall clock went back (or
// a file says so), and no postponement is ever longer. True when one moved.
[[nodiscard]] bool bring_back_far_due_times(std::vector<QueueItem>& queue, std::int64_t now_millis);

// What the worker does next.
struct UploadChoice {
  enum class Kind {
    Idle,  // unpaired, paused or nothing queued: wait for a wake-up alone
    Wait,  // the chosen item is not due yet: wait `wait` or a wake-up
    Due,   // send `item` now
  };
  Kind kind = Kind::Idle;
  std::optional<QueueItem> item;  // Wait and Due: a copy of the chosen item
  Millis wait{0};                 // Wait: more than zero

  bool operator==(const UploadChoice&) const = default;
};

// The item to try next: among the due ones (nextAttemptAt - now zero or
// less) the one with the smallest fileTime; with none due, the one due
// soonest, the smaller fileTime among those due at the same moment; the
// first in queue order among equal ones; none for an empty queue. So an item
// that is postponed time after time (an unreadable outbox file, a portal
// that keeps failing for this one document) never holds back a newer item
// that is due.
[[nodiscard]] std::optional<std::size_t> next_upload(const std::vector<QueueItem>& queue, std::int64_t now_millis);
// The item of next_upload; Due when nextAttemptAt - now is zero or less.
[[nodiscard]] UploadChoice choose_upload(bool paired, bool paused, const std::vector<QueueItem>& queue,
                                         std::int64_t now_millis);

// How long an item still waits in milliseconds (zero or less: due), or none
// for an item held back altogether (it waits for the connection).
using UploadWaitOf = std::function<std::optional<std::int64_t>(const QueueItem&)>;
// The same choice with the waits `wait_of` gives: the running worker
// measures them on the monotonic clock. Held items are never chosen; with
// only held ones the choice is Idle.
[[nodiscard]] std::optional<std::size_t> next_upload(const std::vector<QueueItem>& queue, const UploadWaitOf& wait_of);
[[nodiscard]] UploadChoice choose_upload(bool paired, bool paused, const std::vector<QueueItem>& queue,
                                         const UploadWaitOf& wait_of);

// The ids of the items that wait for the connection: their latest attempt
// failed as Offline while the program counted as offline already, so the
// failure says nothing about the item itself. An item whose own attempt
// turned the program offline (a body cut short after a 200 head, an answer
// over the cap, a proxy that resets large uploads) is not among them: the
// status request that brings the program back online may well succeed at
// once, and that item keeps its retry step instead of going again at once.
using ConnectionWaits = std::unordered_set<std::string>;

// Coming back online: every item of `waiting` still queued is due at once;
// `waiting` is emptied. True when a due time changed.
[[nodiscard]] bool make_due_for_connection(std::vector<QueueItem>& queue, ConnectionWaits& waiting);

// Whether `item` waits for the connection without an attempt: while the
// program counts as offline, an item never tried yet (`attempts` 0) and an
// item of `waiting`. The heartbeat finds out when the portal is back; an
// attempt per new item would only fail the same way, and each failure cost
// a postponement.
[[nodiscard]] bool holds_for_connection(const QueueItem& item, bool online, const ConnectionWaits& waiting);

enum class UploadOutcome { Sent, Refused, FileMissing, Postponed, TokenRejected };

// A failed request's outcome: Unauthorized → TokenRejected; Rejected by the
// portal → Refused; Offline, Blocked, Unavailable and an unreadable file
// (is_unreadable_file_error) → Postponed. The file is left for the next
// attempt: it may be readable again then, and only a missing file ends an
// item without a send.
[[nodiscard]] UploadOutcome upload_outcome_of(const ApiError& error);

// The body of the trip notification, or none for a status other than
// Created ("Neue Reise übernommen") and Updated ("Reise aktualisiert"). The
// trip's name is its trimmed destination, else its trimmed title; its code
// the trimmed accessCode: "{heading}: {name} · Reisecode {code}", without the
// name "{heading} · Reisecode {code}", without the code "{heading}: {name}",
// with neither "{heading}.".
[[nodiscard]] std::optional<std::string> trip_notification_body(ActivityStatus status, const std::optional<Trip>& trip);

// ---- records; any thread ----

// An outcome's entry: the item's id and fileName, `at` the clock's now.
[[nodiscard]] ActivityItem activity_for_item(const QueueItem& item, ActivityStatus status, std::string message,
                                             std::optional<Trip> trip, std::optional<std::string> draft_id,
                                             const Clock& clock);
// The entry of an item that waits: status queued, "Wird übertragen.", `at`
// the item's detectedAt.
[[nodiscard]] ActivityItem queued_activity(const QueueItem& item);

// The trip notification (title "Pelora Tessaro") when trip_notification_body
// gives a body; a refusal of the notification service is logged WARN
// "notification failed: {}". Does not look at the `notifications` setting:
// the caller does. Any thread, no lock of the core held; never blocks.
void notify_trip_result(Core& core, ActivityStatus status, const std::optional<Trip>& trip);

// What the queue keeps of a document besides its key.
struct DocumentFacts {
  std::string file_name;
  std::optional<std::string> folder;          // the watched folder, as listed
  std::optional<std::string> window_auftrag;  // from the booking program's window
  std::int64_t file_time = 0;                 // ms since the epoch
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
};

// Any thread, no lock of the core held. Queues the upload of
// "outbox/{outbox_name}": the key joins the seen set, the QueueItem the
// queue and its queued ActivityItem the activity list (all changed in
// holds of the Store lock and written in one batch, queue.json first),
// then the "activity" event, the upload worker's wake-up and the state.
// With `then` those three are appended to it instead, for the caller to
// run once its batch is on disk. The entry reads "Wartet auf die
// Internetverbindung." while the program counts as offline: the worker
// holds a new item back until the connection is there. False, and nothing
// recorded, when the key was seen already; the outbox copy is then removed
// (under the same hold, like every change of the outbox), unless a queued
// item names that file.
bool enqueue_upload(Core& core, const std::string& key, const DocumentFacts& facts, const std::string& outbox_name,
                    AfterDisk::Steps* then = nullptr);

// ---- the worker ----

// Sends one document; the worker's thread, no lock held. The default goes
// through core.api (upload_document); tests put a fake in its place.
using UploadSender =
    std::function<ApiResult<DocumentResponse>(Core& core, const std::string& token, const DocumentUpload& upload)>;

[[nodiscard]] ApiResult<DocumentResponse> send_upload(Core& core, const std::string& token,
                                                      const DocumentUpload& upload);

struct UploadWorkerOptions {
  UploadSender send = send_upload;
};

// How long the worker waits after a pass: none, until a wake-up alone; a
// duration, that long or until a wake-up; zero, not at all.
using UploadWait = std::optional<Millis>;

// An item's due time on the monotonic clock, and the stored nextAttemptAt
// it stands for: a stored value that changed (made due, loaded anew) is
// measured again.
struct MonotonicDue {
  std::int64_t stored = 0;
  Instant due;
};

class UploadRecorder;

// What the worker keeps from one pass to the next; its thread alone.
struct UploadWorkerState {
  ConnectionWaits waiting_for_connection;
  // By item id, for the items not due at once (nextAttemptAt not 0). A
  // running program measures its waits here, not on the wall clock: a wall
  // clock set back must not hold the retries back by as much. queue.json
  // keeps the wall times for the next start.
  std::unordered_map<std::string, MonotonicDue> due;
  // Where the passes leave what follows an outcome once it is on disk (the
  // outbox copy's deletion, the state); none: each pass waits for the disk
  // and finishes its outcome itself.
  UploadRecorder* recorder = nullptr;
  // Offline, the entries of the items queued while online have been told
  // once that they wait for the connection; back online, this is cleared.
  bool told_waiting = false;
};

// What follows an outcome once its changes are on disk.
struct FinishedUpload {
  std::uint64_t generation = 0;  // SharedStore: the change to wait for
  QueueItem item;
  UploadOutcome outcome = UploadOutcome::Postponed;
  std::optional<ActivityItem> activity;  // its recorded entry, if any
  bool left_queue = false;
};

// Finishes the outcomes of a run of uploads on a thread of its own, so
// that the worker sends its next document while the previous ones go to
// disk: their changes share batches (with each other and with the
// intake's), and an outbox copy still goes only after queue.json without
// its item is on disk.
class UploadRecorder {
 public:
  explicit UploadRecorder(Core& core);
  UploadRecorder(const UploadRecorder&) = delete;
  UploadRecorder& operator=(const UploadRecorder&) = delete;
  // stop().
  ~UploadRecorder();

  // Starts the thread; without it, finish_all() alone finishes (tests).
  void start();
  // Any thread; returns at once.
  void hand(FinishedUpload finished);
  // Waits until everything handed so far is on disk and finished, on the
  // caller's thread, while the thread is not running (before start(),
  // after stop()). No lock of the core held.
  void finish_all();
  // Finishes what was handed, then ends the thread. Idempotent.
  void stop();

 private:
  void run();
  // Takes what was handed; false when nothing was.
  bool finish_some();

  Core& core_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::vector<FinishedUpload> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// One round of the loop: online again with items waiting for the
// connection, those become due (make_due_for_connection); then the choice afresh, and for a due item the whole
// attempt: counted in the busy count (`core.busy()`) from the moment it is due until its
// outcome is known, the upload permit held from before the token is read
// until the answer is handled (both released on every path, then the
// outcome recorded), and the state published after every outcome. Gives
// zero after an outcome, so the next choice follows at once. A closed
// upload permit (the program is ending) sends nothing and gives none.
// While the program counts as offline, items never tried wait for the
// connection without an attempt (holds_for_connection), and an
// item that waits for the connection is not tried again until the program
// is back. Waits are measured on the monotonic clock (state.due). With a
// recorder in the state the outcome's changes are left to it: the pass does
// not wait for the disk, and the recorder deletes the outbox copy and
// publishes the state once they are on disk. Without one the pass waits for
// its batch and does both itself.
// The worker's thread (a test's own); blocks for the permit and the request;
// no lock of the core held.
[[nodiscard]] UploadWait upload_pass(Core& core, UploadWorkerState& state, const UploadWorkerOptions& options = {});

}  // namespace tessaro
