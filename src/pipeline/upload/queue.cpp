#include "pipeline/upload/queue.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "runtime/permit.hpp"
#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// What an attempt left for the recording, once the permit is back.
struct Attempt {
  UploadOutcome outcome = UploadOutcome::Postponed;
  std::optional<ActivityItem> activity;  // none for TokenRejected
  std::optional<std::string> token;      // TokenRejected: the token the request carried
  // Postponed as Offline while the program counted as offline already.
  bool waits_for_connection = false;
};

fs::path outbox_path(const Core& core, const QueueItem& item) { return core.data_dir() / "outbox" / item.file; }

void delete_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

DocumentUpload upload_of(const QueueItem& item, fs::path path) {
  return DocumentUpload{
      .path = std::move(path),
      .sha256 = item.sha256,
      .file_name = item.file_name,
      .source = item.origin,
      .detected_at = item.detected_at,
      .window_auftrag = item.window_auftrag,
      .booking = std::nullopt,
  };
}

Attempt sent(Core& core, const QueueItem& item, const DocumentResponse& answer) {
  set_online(core, true);
  // The copy stays until queue.json no longer names it (record).
  const ActivityStatus status = activity_status_from_server(answer.status);
  log_info(log_target::kQueue, "upload of {} done: {}", short_sha(item.sha256), answer.status);

  bool notifications = false;
  {
    auto store = core.store().lock();
    Settings& s = store->settings;
    ++s.stats.sent;
    if (item.folder) ++s.folder_stats[*item.folder].sent;
    s.last_transfer_at = rfc3339_now(core.clock());
    save_settings(*store);
    notifications = s.notifications;
  }
  if (notifications) notify_trip_result(core, status, answer.trip);

  return Attempt{UploadOutcome::Sent,
                 activity_for_item(item, status, shown_message(answer.message, status), answer.trip, answer.draft_id,
                                   core.clock()),
                 std::nullopt};
}

Attempt refused(Core& core, const QueueItem& item, const ApiError& error) {
  log_warn(log_target::kQueue, "upload of {} refused: Some({})", short_sha(item.sha256), error.status);
  // The copy stays until queue.json no longer names it (record).
  {
    auto store = core.store().lock();
    ++store->settings.stats.failed;
    save_settings(*store);
  }
  return Attempt{UploadOutcome::Refused,
                 activity_for_item(item, ActivityStatus::Failed, api_error_message(error), std::nullopt, std::nullopt,
                                   core.clock()),
                 std::nullopt};
}

Attempt postponed(Core& core, const QueueItem& item, const ApiError& error) {
  // An unreadable file was never sent: it says nothing about the portal.
  bool waits_for_connection = false;
  if (error.kind == ApiErrorKind::Offline) {
    waits_for_connection = !core.online().load();
    set_online(core, false);
  } else if (!is_unreadable_file_error(error)) {
    set_online(core, true);
  }
  log_info(log_target::kQueue, "upload of {} postponed", short_sha(item.sha256));
  ActivityItem waiting = queued_activity(item);
  waiting.message =
      error.kind == ApiErrorKind::Offline ? std::string(kWaitingForConnectionSentence) : api_error_message(error);
  return Attempt{UploadOutcome::Postponed, std::move(waiting), std::nullopt, waits_for_connection};
}

// Steps from the due item to its handled answer, counted and under the
// permit; both are given back when this returns, before the recording.
// None when the permit is closed: the program is ending.
std::optional<Attempt> attempt_upload(Core& core, const QueueItem& item, const UploadWorkerOptions& options) {
  // Counted while it lasts, so the updater finds no quiet moment while a
  // document is on its way.
  const BusyCount::Guard counted = core.busy().count();
  Result<PermitGuard> permit = core.upload_permit().acquire();
  if (!permit) return std::nullopt;

  std::optional<std::string> token = device_token(core);
  if (!token) return Attempt{UploadOutcome::TokenRejected, std::nullopt, std::nullopt};

  const fs::path path = outbox_path(core, item);
  // Only a file that is not there ends the item unsent. Any other trouble
  // (no access, a folder in its place) is left to the read, which postpones.
  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found) {
    return Attempt{UploadOutcome::FileMissing,
                   activity_for_item(item, ActivityStatus::Failed, std::string(kFileGoneSentence), std::nullopt,
                                     std::nullopt, core.clock()),
                   std::nullopt};
  }

  const ApiResult<DocumentResponse> answer = options.send(core, *token, upload_of(item, path));
  if (answer) return sent(core, item, *answer);
  const ApiError& error = answer.error();
  switch (upload_outcome_of(error)) {
    case UploadOutcome::Refused: return refused(core, item, error);
    case UploadOutcome::TokenRejected: return Attempt{UploadOutcome::TokenRejected, std::nullopt, std::move(token)};
    case UploadOutcome::Sent:
    case UploadOutcome::FileMissing:
    case UploadOutcome::Postponed: break;
  }
  return postponed(core, item, error);
}

// Records the outcome in the Store without waiting for the disk; what
// must wait for it (the outbox copy, the state) is in the result.
FinishedUpload record(Core& core, const QueueItem& item, const Attempt& attempt, UploadWorkerState& state) {
  if (attempt.waits_for_connection) {
    state.waiting_for_connection.insert(item.id);
  } else {
    state.waiting_for_connection.erase(item.id);
  }
  FinishedUpload finished;
  finished.item = item;
  finished.outcome = attempt.outcome;
  switch (attempt.outcome) {
    case UploadOutcome::TokenRejected:
      // Resets only while that token is still held; the reset empties the
      // queue and the outbox.
      if (attempt.token) token_rejected(core, *attempt.token);
      return finished;

    case UploadOutcome::Postponed: {
      bool still_queued = false;
      {
        auto store = core.store().lock();
        const auto it =
            std::find_if(store->queue.begin(), store->queue.end(), [&](const QueueItem& q) { return q.id == item.id; });
        if (it != store->queue.end()) {
          ++it->attempts;
          const Millis delay = upload_retry_delay(it->attempts);
          it->next_attempt_at = now_millis(core) + delay.count();
          state.due[item.id] = MonotonicDue{it->next_attempt_at, core.clock().now() + delay};
          // With the next batch another change causes: a lost postponement
          // only brings the retry forward, and an offline queue of
          // thousands is not written whole for each of its items.
          save_store_file_later(*store, StoreFile::Queue);
          still_queued = true;
        }
      }
      // An item that left the queue meanwhile (the reset to setup) gets no
      // entry that would wait for ever.
      if (still_queued) {
        record_activity(core.store(), core.shell(), *attempt.activity);
        finished.activity = attempt.activity;
      }
      return finished;
    }

    case UploadOutcome::Sent:
    case UploadOutcome::Refused:
    case UploadOutcome::FileMissing: break;
  }

  {
    auto store = core.store().lock();
    std::erase_if(store->queue, [&](const QueueItem& q) { return q.id == item.id; });
    save_queue(*store);
  }
  state.due.erase(item.id);
  // In the same batch as the queue: the entry says what became of an item
  // that queue.json no longer holds.
  record_activity(core.store(), core.shell(), *attempt.activity);
  finished.activity = attempt.activity;
  finished.left_queue = true;
  return finished;
}

// What follows an outcome once its changes are on disk. No lock held.
void finish(Core& core, const FinishedUpload& finished) {
  if (!finished.left_queue) return;
  // Only once queue.json without the item is on disk: a crash before this
  // leaves a copy no item names, which the next start releases, never an
  // item whose copy is gone. Under the Store lock, like every other change
  // of the outbox (the reset to setup empties it under the same lock), and
  // only while no item names the file again.
  if (finished.outcome != UploadOutcome::FileMissing) {
    auto store = core.store().lock();
    const bool named = std::any_of(store->queue.begin(), store->queue.end(),
                                   [&](const QueueItem& q) { return q.file == finished.item.file; });
    if (!named) delete_quietly(outbox_path(core, finished.item));
  }
  const ActivityItem& activity = *finished.activity;
  if (activity.status == ActivityStatus::Created && activity.trip && is_setup_finished(core)) {
    add_new_trip(core.new_trips(), core.shell(), activity);
    core.events().show_main_window();
  }
  core.events().diagnostics_wanted();
}

// nextAttemptAt - now, saturating: a value far in the past or future must
// not wrap.
std::int64_t wait_for_item(const QueueItem& item, std::int64_t now_millis) {
  std::int64_t wait = 0;
  if (__builtin_sub_overflow(item.next_attempt_at, now_millis, &wait)) {
    wait = item.next_attempt_at > now_millis ? std::numeric_limits<std::int64_t>::max()
                                             : std::numeric_limits<std::int64_t>::min();
  }
  return wait;
}

}  // namespace

// ---- decisions ----

Millis upload_retry_delay(std::uint32_t attempts) {
  const std::uint32_t n = std::max<std::uint32_t>(attempts, 1);
  const std::size_t index = std::min<std::size_t>(n - 1, kUploadRetryDelaysSeconds.size() - 1);
  return Millis(kUploadRetryDelaysSeconds[index] * 1'000);
}

std::optional<std::size_t> next_upload(const std::vector<QueueItem>& queue, std::int64_t now_millis) {
  return next_upload(queue, [now_millis](const QueueItem& item) { return wait_for_item(item, now_millis); });
}

std::optional<std::size_t> next_upload(const std::vector<QueueItem>& queue, const UploadWaitOf& wait_of) {
  // Every due item counts as due now, whatever its nextAttemptAt, so the
  // order among them is the file time's alone.
  std::optional<std::size_t> next;
  std::pair<std::int64_t, std::int64_t> best;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::optional<std::int64_t> wait = wait_of(queue[i]);
    if (!wait) continue;
    const std::pair key(std::max<std::int64_t>(*wait, 0), queue[i].file_time);
    // Strictly earlier only, so the first in queue order wins a tie.
    if (!next || key < best) {
      next = i;
      best = key;
    }
  }
  return next;
}

bool make_due_for_connection(std::vector<QueueItem>& queue, ConnectionWaits& waiting) {
  bool changed = false;
  for (QueueItem& item : queue) {
    if (!waiting.contains(item.id) || item.next_attempt_at == 0) continue;
    item.next_attempt_at = 0;
    changed = true;
  }
  waiting.clear();
  return changed;
}

bool bring_back_far_due_times(std::vector<QueueItem>& queue, std::int64_t now_millis) {
  const std::int64_t longest = kUploadRetryDelaysSeconds.back() * 1'000;
  bool moved = false;
  for (QueueItem& item : queue) {
    if (wait_for_item(item, now_millis) <= longest) continue;
    item.next_attempt_at = now_millis + longest;
    moved = true;
  }
  return moved;
}

UploadChoice choose_upload(bool paired, bool paused, const std::vector<QueueItem>& queue, std::int64_t now_millis) {
  return choose_upload(paired, paused, queue,
                       [now_millis](const QueueItem& item) { return wait_for_item(item, now_millis); });
}

UploadChoice choose_upload(bool paired, bool paused, const std::vector<QueueItem>& queue, const UploadWaitOf& wait_of) {
  if (!paired || paused) return {};
  const std::optional<std::size_t> next = next_upload(queue, wait_of);
  if (!next) return {};
  const QueueItem& item = queue[*next];
  const std::int64_t wait = *wait_of(item);
  if (wait > 0) return {UploadChoice::Kind::Wait, item, Millis(wait)};
  return {UploadChoice::Kind::Due, item, Millis::zero()};
}

bool holds_for_connection(const QueueItem& item, bool online, const ConnectionWaits& waiting) {
  return !online && (item.attempts == 0 || waiting.contains(item.id));
}

UploadOutcome upload_outcome_of(const ApiError& error) {
  switch (error.kind) {
    case ApiErrorKind::Unauthorized: return UploadOutcome::TokenRejected;
    case ApiErrorKind::Rejected:
      return is_unreadable_file_error(error) ? UploadOutcome::Postponed : UploadOutcome::Refused;
    case ApiErrorKind::Offline:
    case ApiErrorKind::Blocked:
    case ApiErrorKind::Unavailable: break;
  }
  return UploadOutcome::Postponed;
}

std::optional<std::string> trip_notification_body(ActivityStatus status, const std::optional<Trip>& trip) {
  std::string_view heading;
  if (status == ActivityStatus::Created) {
    heading = "Neue Reise übernommen";
  } else if (status == ActivityStatus::Updated) {
    heading = "Reise aktualisiert";
  } else {
    return std::nullopt;
  }

  std::string_view name;
  std::string_view code;
  if (trip) {
    if (trip->destination) name = trim_white_space(*trip->destination);
    if (name.empty()) name = trim_white_space(trip->title);
    if (trip->access_code) code = trim_white_space(*trip->access_code);
  }
  const std::string head(heading);
  if (!name.empty() && !code.empty()) return head + ": " + std::string(name) + " · Reisecode " + std::string(code);
  if (!name.empty()) return head + ": " + std::string(name);
  if (!code.empty()) return head + " · Reisecode " + std::string(code);
  return head + ".";
}

// ---- records ----

ActivityItem activity_for_item(const QueueItem& item, ActivityStatus status, std::string message,
                               std::optional<Trip> trip, std::optional<std::string> draft_id, const Clock& clock) {
  return ActivityItem{
      .id = item.id,
      .at = rfc3339_now(clock),
      .file_name = item.file_name,
      .status = status,
      .message = std::move(message),
      .trip = std::move(trip),
      .draft_id = std::move(draft_id),
  };
}

ActivityItem queued_activity(const QueueItem& item) {
  return ActivityItem{
      .id = item.id,
      .at = item.detected_at,
      .file_name = item.file_name,
      .status = ActivityStatus::Queued,
      .message = std::string(kQueuedSentence),
      .trip = std::nullopt,
      .draft_id = std::nullopt,
  };
}

void notify_trip_result(Core& core, ActivityStatus status, const std::optional<Trip>& trip) {
  const std::optional<std::string> body = trip_notification_body(status, trip);
  if (!body) return;
  if (auto refused = core.shell().show_notification(build::PRODUCT_NAME, *body)) {
    log_warn(log_target::kQueue, "notification failed: {}", *refused);
  }
}

// ---- the worker ----

ApiResult<DocumentResponse> send_upload(Core& core, const std::string& token, const DocumentUpload& upload) {
  // A core built without a portal client (tests that need none) reaches
  // nobody.
  if (!core.has_api()) return ApiError::offline();
  return upload_document(core.api(), token, upload);
}

namespace {

// Brings the monotonic due times up to the queue: an item seen for the
// first time, or whose stored time changed, is measured from the wall
// clock once (never beyond the schedule's longest wait); entries of items
// that left are dropped.
void measure_due_times(const std::vector<QueueItem>& queue, UploadWorkerState& state, std::int64_t wall_now,
                       Instant now) {
  const std::int64_t longest = kUploadRetryDelaysSeconds.back() * 1'000;
  for (const QueueItem& item : queue) {
    // Due at once needs no entry: an offline queue of thousands of new
    // items keeps none.
    if (item.next_attempt_at == 0) continue;
    const auto [entry, fresh] = state.due.try_emplace(item.id);
    if (!fresh && entry->second.stored == item.next_attempt_at) continue;
    const std::int64_t wait = std::clamp<std::int64_t>(wait_for_item(item, wall_now), 0, longest);
    entry->second = MonotonicDue{item.next_attempt_at, now + Millis(wait)};
  }
  if (!state.due.empty()) {
    std::unordered_set<std::string_view> ids;
    for (const QueueItem& item : queue) {
      if (item.next_attempt_at != 0) ids.insert(item.id);
    }
    if (state.due.size() > ids.size()) {
      std::erase_if(state.due, [&](const auto& entry) { return !ids.contains(entry.first); });
    }
  }
}

// Offline, the items never tried wait without an attempt. The entries that
// still say "Wird übertragen." (queued while the program was online) now
// say what they wait for, as a failed attempt's would have. Gives the
// entries changed.
std::vector<ActivityItem> tell_waiting_for_connection(Store& store) {
  std::unordered_set<std::string_view> untried;
  for (const QueueItem& item : store.queue) {
    if (item.attempts == 0) untried.insert(item.id);
  }
  std::vector<ActivityItem> told;
  for (ActivityItem& entry : store.activity) {
    if (entry.status != ActivityStatus::Queued || entry.message != kQueuedSentence || !untried.contains(entry.id)) {
      continue;
    }
    entry.message = std::string(kWaitingForConnectionSentence);
    told.push_back(entry);
  }
  if (!told.empty()) save_activity(store);
  return told;
}

}  // namespace

UploadWait upload_pass(Core& core, UploadWorkerState& state, const UploadWorkerOptions& options) {
  const bool paired = is_paired(core);
  UploadChoice choice;
  std::vector<ActivityItem> told;
  {
    auto store = core.store().lock();
    const std::int64_t wall_now = now_millis(core);
    const Instant now = core.clock().now();
    const bool online = core.online().load();
    if (online) {
      state.told_waiting = false;
    } else if (!state.told_waiting) {
      told = tell_waiting_for_connection(*store);
      state.told_waiting = true;
    }
    // The worker, not the online switch, makes items due on the way back:
    // only it knows which items failed on their own account.
    if (!state.waiting_for_connection.empty() && online) {
      for (const std::string& id : state.waiting_for_connection) state.due.erase(id);
      if (make_due_for_connection(store->queue, state.waiting_for_connection)) save_queue(*store);
    }
    measure_due_times(store->queue, state, wall_now, now);
    if (bring_back_far_due_times(store->queue, wall_now)) {
      log_info(log_target::kQueue, "due times beyond the longest retry wait brought back (the clock went back)");
      // For the next start only: this run's waits stay on the monotonic
      // clock.
      for (const QueueItem& item : store->queue) {
        if (const auto due = state.due.find(item.id); due != state.due.end()) due->second.stored = item.next_attempt_at;
      }
      save_queue(*store);
    }
    choice = choose_upload(paired, store->settings.paused, store->queue,
                           [&](const QueueItem& item) -> std::optional<std::int64_t> {
                             if (holds_for_connection(item, online, state.waiting_for_connection)) {
                               return std::nullopt;
                             }
                             if (item.next_attempt_at == 0) return 0;
                             return std::chrono::duration_cast<Millis>(state.due.at(item.id).due - now).count();
                           });
  }
  for (const ActivityItem& entry : told) emit_item_event(core.shell(), kActivityEvent, entry);
  switch (choice.kind) {
    case UploadChoice::Kind::Idle: return std::nullopt;
    case UploadChoice::Kind::Wait: return choice.wait;
    case UploadChoice::Kind::Due: break;
  }

  const QueueItem& item = *choice.item;
  // The holds of the outcome (the counters, the queue, the entry) do not
  // wait for the disk one by one; their changes share one batch.
  SharedStore::WriteBehind behind(core.store());
  const std::optional<Attempt> attempt = attempt_upload(core, item, options);
  if (!attempt) return std::nullopt;
  FinishedUpload finished = record(core, item, *attempt, state);
  finished.generation = behind.leave();
  if (state.recorder != nullptr && attempt->outcome != UploadOutcome::TokenRejected) {
    state.recorder->hand(std::move(finished));
    return Millis::zero();
  }
  core.store().wait_for(finished.generation);
  finish(core, finished);
  emit_state(core);
  return Millis::zero();
}

// ---- the recorder ----

UploadRecorder::UploadRecorder(Core& core) : core_(core) {}

UploadRecorder::~UploadRecorder() { stop(); }

void UploadRecorder::start() {
  thread_ = std::thread([this] { run(); });
}

void UploadRecorder::hand(FinishedUpload finished) {
  {
    const std::lock_guard held(mutex_);
    pending_.push_back(std::move(finished));
  }
  handed_.notify_one();
}

bool UploadRecorder::finish_some() {
  std::vector<FinishedUpload> taken;
  {
    const std::lock_guard held(mutex_);
    taken.swap(pending_);
  }
  if (taken.empty()) return false;
  std::uint64_t generation = 0;
  for (const FinishedUpload& f : taken) generation = std::max(generation, f.generation);
  // Whatever the uploads handed meanwhile goes with the next turn: one
  // batch, one deletion round and one state for all of them.
  core_.store().wait_for(generation);
  for (const FinishedUpload& f : taken) finish(core_, f);
  emit_state(core_);
  return true;
}

void UploadRecorder::finish_all() {
  while (finish_some()) {
  }
}

void UploadRecorder::run() {
  for (;;) {
    {
      std::unique_lock held(mutex_);
      handed_.wait(held, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
    }
    (void)finish_some();
  }
}

void UploadRecorder::stop() {
  {
    const std::lock_guard held(mutex_);
    stopping_ = true;
  }
  handed_.notify_all();
  if (thread_.joinable()) thread_.join();
  finish_all();
}

// ---- queueing ----

bool enqueue_upload(Core& core, const std::string& key, const DocumentFacts& facts, const std::string& outbox_name,
                    AfterDisk::Steps* then) {
  QueueItem item;
  item.id = new_uuid_v4();
  item.sha256 = key;
  item.file_name = facts.file_name;
  item.origin = std::string(document_origin_name(facts.origin));
  item.detected_at = rfc3339_now(core.clock());
  item.file = outbox_name;
  item.attempts = 0;
  item.next_attempt_at = 0;
  item.folder = facts.folder;
  item.file_time = facts.file_time;
  item.window_auftrag = facts.window_auftrag;
  ActivityItem entry = queued_activity(item);

  {
    auto store = core.store().lock();
    // Offline, the worker holds a new item back without an attempt
    // (holds_for_connection): it waits for the connection, and says so.
    // Read in the hold that records the entry: the worker's pass that
    // tells the entries queued while online, once the program is offline,
    // then finds this one among them when it was read online.
    if (!core.online().load()) entry.message = std::string(kWaitingForConnectionSentence);
    if (store->seen_set.contains(key)) {
      // The caller has moved the copy in already; no item would ever send
      // or remove it. A queued item of the same content may still name the
      // file, and then it stays for that item.
      const bool named = std::any_of(store->queue.begin(), store->queue.end(),
                                     [&](const QueueItem& q) { return q.file == outbox_name; });
      if (!named) delete_quietly(core.data_dir() / "outbox" / outbox_name);
      return false;
    }
    // queue.json before seen.json: a crash between the two writes must leave
    // the document queued (at worst sent twice, which the portal answers as
    // a duplicate), never seen but not queued, which would lose it.
    store->queue.push_back(std::move(item));
    save_queue(*store);
    remember_seen(*store, key);
    put_activity(*store, entry);
  }
  Core* c = &core;
  AfterDisk::Step announce = [c, entry] {
    emit_item_event(c->shell(), kActivityEvent, entry);
    c->events().wake_upload_worker();
    emit_state(*c);
  };
  if (then != nullptr) {
    then->push_back(std::move(announce));
  } else {
    announce();
  }
  return true;
}

}  // namespace tessaro
