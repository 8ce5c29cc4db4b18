/*
 * Tests the upload queue from its decisions up to whole uploads. Tables first pin the functions
 * that decide without a core: retry delay, choice of item, holding while offline, outcome of an
 * error and notification text. Then upload_pass is called step by step against a core whose send
 * is a script and whose clock moves on command, so hours of retries take no real time. The options
 * and the worker state are handed to every pass of a run, since the state carries what one pass
 * learnt to the next. The last tests cover enqueue_upload, which puts items into the queue or
 * turns them away.
 */
#include "pipeline/upload/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/session.hpp"
#include "core/store.hpp"
#include "portal/api.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"
#include "unit/pipeline/upload/queue_items.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::kDetectedAt;
using test::make_item;
using test::rome_trip;
using namespace std::chrono_literals;
using Kind = UploadChoice::Kind;

// Taken from the build's own host setting, so the expected sentences that name the portal hold for
// a build with another host too.
const std::string kHost = build::PORTAL_HOST;
constexpr const char* kNow = "2026-01-01T00:00:00Z";  // the fixture clock's start
constexpr const char* kFolder = "/home/empfang/Downloads";

// Leaving out the third argument gives the reply rome_trip(). A reply without a trip needs an
// explicit std::nullopt, as one row of the new-trip table passes.
DocumentResponse answer(std::string status, std::string message = {}, std::optional<Trip> trip = rome_trip()) {
  return DocumentResponse{std::move(status), std::move(trip), std::move(message), std::nullopt};
}

// ---- the retry schedule ----

TEST(UploadRetryDelay, Table) {
  // The first number counts failed attempts including the one just made, so 1 gives the 15 s after
  // a first failure. From 1 to 4 the delay doubles up to 120 s, then it grows by the listed steps
  // to 3,600 s and stays there. The rows for 1,000 and UINT32_MAX make sure that a large count
  // neither runs past the last step nor overflows.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 15},  {1, 15},    {2, 30},    {3, 60},    {4, 120},       {5, 300},
      {6, 600}, {7, 1'800}, {8, 3'600}, {9, 3'600}, {1'000, 3'600}, {UINT32_MAX, 3'600},
  };
  for (const auto& [attempts, seconds] : cases) {
    EXPECT_EQ(upload_retry_delay(attempts), Millis(seconds * 1'000)) << attempts;
  }
}

// ---- the choice ----

TEST(ChooseUpload, TheOldestDueFileFirstAndAWaitingOneHoldsBackNothing) {
  // An arbitrary point in time in milliseconds. Items made without a third argument have
  // next_attempt_at 0, which lies before it, so they are due.
  constexpr std::int64_t now = 1'000'000;
  const QueueItem a = make_item("a", 100);
  const QueueItem b = make_item("b", 50);
  const QueueItem c = make_item("c", 50);
  // Same id and file time as b, differing in the due time alone. Where a row swaps one for the
  // other, the changed choice can come from nothing but the wait.
  const QueueItem b_waiting = make_item("b", 50, now + 15'000);
  const QueueItem d = make_item("d", 10);

  struct Case {
    const char* name;
    bool paired;
    bool paused;
    std::vector<QueueItem> queue;
    // Compared as a whole: kind, item and remaining wait. Rows with an empty pair of braces expect
    // the default choice, which is what an empty queue, a pause and a missing pairing have in
    // common.
    UploadChoice choice;
  };
  // Due items compete by file time, and queue position breaks a tie: of a (100), b (50) and c
  // (50), b wins. With none due, the due time decides first, so y at now + 5,000 beats the older x
  // at now + 20,000, and file time counts when due times are equal. The rows at the limits guard
  // the arithmetic: min() minus now would overflow, so an overdue item has to be recognised
  // without that subtraction, while max() minus now still fits.
  const Case cases[] = {
      {"equal times: the first in the queue", true, false, {a, b, c}, {Kind::Due, b, 0ms}},
      // An item that is postponed time after time must not hold back the
      // rest: among the due ones the oldest file goes first.
      {"the oldest waits: the oldest due one goes", true, false, {a, b_waiting, c}, {Kind::Due, c, 0ms}},
      {"only the waiting one", true, false, {b_waiting}, {Kind::Wait, b_waiting, 15s}},
      {"an older newcomer goes first", true, false, {a, b_waiting, c, d}, {Kind::Due, d, 0ms}},
      {"none due: the soonest due waits, not the oldest file",
       true,
       false,
       {make_item("x", 1, now + 20'000), make_item("y", 2, now + 5'000)},
       {Kind::Wait, make_item("y", 2, now + 5'000), 5s}},
      {"none due, due together: the oldest file",
       true,
       false,
       {make_item("y", 2, now + 5'000), make_item("x", 1, now + 5'000)},
       {Kind::Wait, make_item("x", 1, now + 5'000), 5s}},
      {"overdue by much or by little: both due, the oldest file",
       true,
       false,
       {make_item("y", 2, std::numeric_limits<std::int64_t>::min()), make_item("x", 1, now)},
       {Kind::Due, make_item("x", 1, now), 0ms}},
      {"far in the future does not wrap",
       true,
       false,
       {make_item("x", 1, std::numeric_limits<std::int64_t>::max())},
       {Kind::Wait, make_item("x", 1, std::numeric_limits<std::int64_t>::max()),
        Millis(std::numeric_limits<std::int64_t>::max() - now)}},
      {"due at this very millisecond", true, false, {make_item("x", 1, now)}, {Kind::Due, make_item("x", 1, now), 0ms}},
      {"one millisecond to go",
       true,
       false,
       {make_item("x", 1, now + 1)},
       {Kind::Wait, make_item("x", 1, now + 1), 1ms}},
      {"long overdue",
       true,
       false,
       {make_item("x", 1, std::numeric_limits<std::int64_t>::min())},
       {Kind::Due, make_item("x", 1, std::numeric_limits<std::int64_t>::min()), 0ms}},
      {"empty", true, false, {}, {}},
      {"paused", true, true, {a, b, c}, {}},
      {"unpaired", false, false, {a, b, c}, {}},
  };
  // Not "c" as in the other tables: that is the third item here.
  for (const auto& row : cases) {
    EXPECT_EQ(choose_upload(row.paired, row.paused, row.queue, now), row.choice) << row.name;
  }
}

// Online, no row is held. Offline, an item is held if it has no attempts yet or if its id is among
// the waiting ones. An item with attempts that is not in that set still gets its try, because its
// earlier failures did not come from being offline already.
TEST(HoldsForConnection, OfflineNothingIsTriedThatWaitsForTheConnection) {
  QueueItem fresh = make_item("a", 1);
  QueueItem tried = make_item("b", 1);
  tried.attempts = 3;
  // The set holds item ids. "c" is the id of the third item below, which is what separates it from
  // the second one, as both have attempts behind them.
  const ConnectionWaits waiting = {"c"};
  QueueItem waited = make_item("c", 1);
  waited.attempts = 1;
  struct Case {
    const char* name;
    // A reference, so the three items above have to outlive the table that points at them.
    const QueueItem& item;
    bool online;
    bool held;
  };
  const Case cases[] = {
      {"offline, never tried", fresh, false, true},
      {"offline, on its own retry schedule", tried, false, false},
      {"offline, failed while offline already", waited, false, true},
      {"online, never tried", fresh, true, false},
      {"online, failed while offline", waited, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_for_connection(c.item, c.online, waiting), c.held) << c.name;
}

// Caps each due time at one hour from now, the longest step of the retry schedule. A later time
// cannot come from a postponement under the present clock, and an item keeping it would sit in the
// queue far longer than the schedule allows.
TEST(BringBackFarDueTimes, NoDueTimeLiesBeyondTheLongestWait) {
  constexpr std::int64_t kHour = 3'600'000;
  constexpr std::int64_t kNowMillis = 1'767'225'600'000;  // 2026-01-01
  struct Case {
    const char* name;
    std::int64_t next_attempt_at;
    std::int64_t after;
  };
  // The limit itself is still allowed: now + 3,600,000 stays as it is, while now + 3,600,001
  // becomes now + 3,600,000. Times in the past are left alone, as they are due anyway.
  const Case cases[] = {
      {"due long ago", 0, 0},
      {"due now", kNowMillis, kNowMillis},
      {"within the longest wait", kNowMillis + kHour - 1, kNowMillis + kHour - 1},
      {"exactly the longest wait", kNowMillis + kHour, kNowMillis + kHour},
      {"a millisecond beyond", kNowMillis + kHour + 1, kNowMillis + kHour},
      // The wall clock went back 30 days after the postponement.
      {"thirty days ahead", kNowMillis + 30 * 24 * kHour, kNowMillis + kHour},
      {"the end of time", std::numeric_limits<std::int64_t>::max(), kNowMillis + kHour},
  };
  for (const auto& c : cases) {
    // A new queue for each row, because the function changes the items in place.
    std::vector<QueueItem> queue{make_item("a", 1, c.next_attempt_at)};
    // The result reports whether a due time was changed, so a row whose time stays the same must
    // give false. Deriving the expectation from the two times keeps it in step with the table.
    EXPECT_EQ(bring_back_far_due_times(queue, kNowMillis), c.after != c.next_attempt_at) << c.name;
    EXPECT_EQ(queue[0].next_attempt_at, c.after) << c.name;
  }
}

TEST(UploadOutcomeOf, Table) {
  // Three ways out: 401 puts the pairing in question, 413 and 422 are final for this document, and
  // the rest may pass with time. 403 belongs to the last group, not to the refusals, so documents
  // stay queued while an agency's access is locked. An unreadable local file is postponed too,
  // although the portal had no part in it.
  const std::pair<ApiError, UploadOutcome> cases[] = {
      {ApiError::offline(), UploadOutcome::Postponed},
      {error_from_status(401, std::nullopt), UploadOutcome::TokenRejected},
      {error_from_status(403, std::nullopt), UploadOutcome::Postponed},
      {error_from_status(429, std::nullopt), UploadOutcome::Postponed},
      {error_from_status(503, std::nullopt), UploadOutcome::Postponed},
      {error_from_status(413, std::nullopt), UploadOutcome::Refused},
      {error_from_status(422, std::nullopt), UploadOutcome::Refused},
      {unreadable_file_error("Permission denied"), UploadOutcome::Postponed},
  };
  for (const auto& [error, outcome] : cases) {
    EXPECT_EQ(upload_outcome_of(error), outcome) << api_error_kind_name(error.kind) << " " << error.status;
  }
}

// ---- the notification's words ----

TEST(TripNotificationBody, Table) {
  // Sets the fields the sentence may draw on, and an id. It returns an optional so that rows with
  // a trip and rows with std::nullopt fit the same table.
  auto trip = [](std::optional<std::string> destination, std::string title, std::optional<std::string> code) {
    Trip t;
    t.id = "t";
    t.title = std::move(title);
    t.destination = std::move(destination);
    t.access_code = std::move(code);
    return std::optional<Trip>(t);
  };
  struct Case {
    ActivityStatus status;
    std::optional<Trip> trip;
    std::optional<std::string> body;
  };
  // The place is the trimmed destination, or the title when the destination is missing or blank; a
  // blank code counts as none. So " Rom\n" with " RC-1 " ends as "Rom · Reisecode RC-1", and a
  // blank destination with the title "Rom" still names Rom. With no place the colon goes too, and
  // with neither place nor code the sentence closes with a full stop. Attached, Duplicate and
  // Failed give no body, which means no notification at all.
  const Case cases[] = {
      {ActivityStatus::Created, trip("Rom", "Städtereise", "RC-1"), "Neue Reise übernommen: Rom · Reisecode RC-1"},
      {ActivityStatus::Updated, trip(" Rom\n", "x", " RC-1 "), "Reise aktualisiert: Rom · Reisecode RC-1"},
      {ActivityStatus::Created, trip(std::nullopt, "Rom", "RC-1"), "Neue Reise übernommen: Rom · Reisecode RC-1"},
      {ActivityStatus::Created, trip("  ", "Rom", std::nullopt), "Neue Reise übernommen: Rom"},
      {ActivityStatus::Created, trip(std::nullopt, "", "RC-1"), "Neue Reise übernommen · Reisecode RC-1"},
      {ActivityStatus::Created, trip(std::nullopt, " ", " "), "Neue Reise übernommen."},
      {ActivityStatus::Created, std::nullopt, "Neue Reise übernommen."},
      {ActivityStatus::Updated, std::nullopt, "Reise aktualisiert."},
      {ActivityStatus::Attached, trip("Rom", "Rom", "RC-1"), std::nullopt},
      {ActivityStatus::Duplicate, trip("Rom", "Rom", "RC-1"), std::nullopt},
      {ActivityStatus::Failed, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trip_notification_body(c.status, c.trip), c.body) << c.body.value_or("<none>");
  }
}

TEST(QueuedActivity, WaitsUnderTheDetectionTime) {
  // The entry takes over the item's id. That shared id ties the two together: when the upload
  // ends, the outcome shows in this entry and no second one appears.
  const ActivityItem entry = queued_activity(make_item("a", 1));
  EXPECT_EQ(entry.id, "a");
  EXPECT_EQ(entry.at, kDetectedAt);
  EXPECT_EQ(entry.file_name, "a.pdf");
  EXPECT_EQ(entry.status, ActivityStatus::Queued);
  EXPECT_EQ(entry.message, "Wird übertragen.");
}

// ---- the worker on a core, with a fake send ----

// A paired core with items in its outbox; the send is a script and every
// call is kept.
class UploadWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.pair("tok-1");
    // The call is recorded before the script runs, so uploads_ already includes the upload in
    // progress when respond_ looks at it. respond_ is read at call time, so a test can replace it
    // between two passes without touching the options.
    options_.send = [this](Core&, const std::string& token, const DocumentUpload& upload) {
      tokens_.push_back(token);
      uploads_.push_back(upload);
      return respond_(upload);
    };
  }

  Core& core() { return f_.core(); }
  // Returns a copy taken under the lock, so checks run on a fixed picture and hold no lock.
  // Changing the copy has no effect on the core; a test that wants to change the store has to go
  // through core().store().lock().
  Store store() {
    auto s = core().store().lock();
    return *s;
  }
  // Built from the stored file name and not from the id, because item.file is what ties a queue
  // item to its copy in the outbox.
  fs::path outbox_file(const QueueItem& item) { return f_.sandbox.path() / "outbox" / item.file; }

  // Queued as the intake leaves it: the outbox file, the queue entry and
  // the queued activity entry.
  QueueItem add(const std::string& id, std::int64_t file_time, std::optional<std::string> folder = std::nullopt) {
    QueueItem item = make_item(id, file_time);
    item.folder = std::move(folder);
    (void)f_.sandbox.file("outbox/" + item.file, "%PDF-1.4 " + id);
    {
      // The braces end the lock before record_activity is called, which is handed the store itself
      // and not a locked view of it.
      auto s = core().store().lock();
      s->queue.push_back(item);
      save_queue(*s);
    }
    // Entries go to the front of the list, so adding a, b and c leaves c, b, a. Tests that look at
    // activity.front() after an add rely on this.
    record_activity(core().store(), core().shell(), queued_activity(item));
    return item;
  }

  // The result is captured by value and given for every later upload until it is replaced. Tests
  // whose answer depends on the upload, or that change the core in the middle of a request, assign
  // respond_ directly.
  void respond(ApiResult<DocumentResponse> result) {
    respond_ = [result](const DocumentUpload&) { return result; };
  }
  // One step of the worker, sending at most one item in these tests. Zero means something was done
  // and the next pass should follow at once, a positive time is the wait until the next item is
  // due, and std::nullopt means that only a wake-up can bring new work.
  UploadWait pass() { return upload_pass(core(), state_, options_); }
  // A running total since the fixture was made. Tests note it beforehand and compare, as add() may
  // cause events as well.
  std::size_t state_events() { return f_.shell.events_named("state-changed").size(); }

  // Declared first and therefore destroyed last, after the options, the worker state and the
  // script that work on its core.
  test::CoreFixture f_;
  UploadWorkerOptions options_;
  UploadWorkerState state_;
  std::function<ApiResult<DocumentResponse>(const DocumentUpload&)> respond_ = [](const DocumentUpload&) {
    return ApiResult<DocumentResponse>(answer("created"));
  };
  // Grows in step with uploads_, one element per send, so the same index in both belongs to the
  // same call.
  std::vector<std::string> tokens_;
  std::vector<DocumentUpload> uploads_;
};

TEST_F(UploadWorker, HandsTheItemsValuesToTheSend) {
  QueueItem item = make_item("a", 1);
  item.window_auftrag = "4711";
  item.origin = "myjack-temp";
  (void)f_.sandbox.file("outbox/" + item.file, "%PDF-1.4");
  // Queued by hand and not through add(), which would queue the item before the window and origin
  // values are set. The lock is a temporary and lasts until the end of this statement.
  core().store().lock()->queue.push_back(item);

  EXPECT_EQ(pass(), Millis::zero());
  ASSERT_EQ(uploads_.size(), 1u);
  const DocumentUpload& u = uploads_[0];
  EXPECT_EQ(u.path, outbox_file(item));
  EXPECT_EQ(u.sha256, item.sha256);
  EXPECT_EQ(u.file_name, "a.pdf");
  EXPECT_EQ(u.source, "myjack-temp");
  EXPECT_EQ(u.detected_at, kDetectedAt);
  EXPECT_EQ(u.window_auftrag, "4711");
  EXPECT_EQ(u.booking, std::nullopt);
  EXPECT_EQ(tokens_, std::vector<std::string>{"tok-1"});
}

TEST_F(UploadWorker, SendsInFileTimeOrderAndKeepsEachEntryInItsPlace) {
  add("a", 100);
  add("b", 50);
  add("c", 50);
  auto ids = [this] {
    std::vector<std::string> out;
    // The loop runs over a member of the copy that store() returns. Binding to that member keeps
    // the whole copy alive until the loop ends.
    for (const auto& e : store().activity) out.push_back(e.id);
    return out;
  };
  const std::vector<std::string> listed = {"c", "b", "a"};  // newest first
  ASSERT_EQ(ids(), listed);

  // With file times 100, 50 and 50 the passes send b, c and a. Each returns zero even after the
  // last item, so it takes a fourth pass to learn that nothing is left.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(pass(), std::nullopt);  // nothing left: wait for a wake-up alone

  ASSERT_EQ(uploads_.size(), 3u);
  EXPECT_EQ(uploads_[0].file_name, "b.pdf");
  EXPECT_EQ(uploads_[1].file_name, "c.pdf");
  EXPECT_EQ(uploads_[2].file_name, "a.pdf");
  // The list stays in the order of queueing although the uploads went in another one: an outcome
  // changes its entry in place and does not move it to the front.
  EXPECT_EQ(ids(), listed);
  for (const auto& e : store().activity) EXPECT_EQ(e.status, ActivityStatus::Created);
  EXPECT_TRUE(store().queue.empty());
  EXPECT_EQ(f_.events.count("diagnostics_wanted"), 3u);
}

TEST_F(UploadWorker, EveryAnswerOfThePortalCountsAsSent) {
  struct Case {
    const char* status;
    const char* message;  // as the portal sent it
    ActivityStatus shown;
    std::string shown_message;
    std::optional<std::string> notification;
  };
  // A message that is empty or blank is replaced by the program's own sentence, so " \n" shows as
  // "Zur Reise hinzugefügt.". Status names are matched exactly: "Created" with a capital is
  // unknown and shows as Failed. It still counts as sent below, because the portal did answer, and
  // sending the document again would bring nothing new.
  const Case cases[] = {
      {"created", "Neue Reise „Rom 2026“ angelegt.", ActivityStatus::Created, "Neue Reise „Rom 2026“ angelegt.",
       "Neue Reise übernommen: Rom · Reisecode RC-4711"},
      {"updated", "", ActivityStatus::Updated, "Reise aktualisiert.", "Reise aktualisiert: Rom · Reisecode RC-4711"},
      {"attached", " \n", ActivityStatus::Attached, "Zur Reise hinzugefügt.", std::nullopt},
      {"draft", "Entwurf", ActivityStatus::Draft, "Entwurf", std::nullopt},
      {"duplicate", "", ActivityStatus::Duplicate, "War schon übertragen.", std::nullopt},
      {"ignored", "", ActivityStatus::Ignored, "Kein Reisedokument erkannt.", std::nullopt},
      {"Created", "", ActivityStatus::Failed, "Nicht übertragen.", std::nullopt},  // unknown name
  };
  for (const auto& c : cases) {
    // A new fixture for each row, as counters, notifications and the outbox would otherwise add up
    // from row to row.
    test::CoreFixture f;
    f.pair();
    Core& core = f.core();
    const QueueItem item = make_item("a", 1);
    QueueItem queued = item;
    queued.folder = kFolder;
    (void)f.sandbox.file("outbox/" + item.file, "%PDF-1.4");
    core.store().lock()->queue.push_back(queued);
    record_activity(core.store(), core.shell(), queued_activity(queued));
    DocumentResponse reply = answer(c.status, c.message);
    reply.draft_id = "draft-9";
    UploadWorkerOptions options;
    // No recorder is set in this state. The outcome is then on disk and the outbox file gone by
    // the time the pass returns, which the checks on the reloaded files depend on.
    UploadWorkerState state;
    // Offline by the time the answer comes (a status request failed
    // meanwhile): the answer brings the program back.
    options.send = [&](Core&, const std::string&, const DocumentUpload&) {
      core.online() = false;
      return ApiResult<DocumentResponse>(reply);
    };
    LogCapture log;

    EXPECT_EQ(upload_pass(core, state, options), Millis::zero()) << c.status;

    const Store s = *core.store().lock();
    EXPECT_TRUE(s.queue.empty()) << c.status;
    EXPECT_FALSE(fs::exists(f.sandbox.path() / "outbox" / item.file)) << c.status;
    EXPECT_EQ(s.settings.stats.sent, 1u) << c.status;
    EXPECT_EQ(s.settings.stats.failed, 0u) << c.status;
    EXPECT_EQ(s.settings.folder_stats.at(kFolder).sent, 1u) << c.status;
    EXPECT_EQ(s.settings.last_transfer_at, kNow) << c.status;
    ASSERT_EQ(s.activity.size(), 1u) << c.status;
    const ActivityItem& entry = s.activity.front();
    EXPECT_EQ(entry.id, "a");
    // queued_activity put the entry under the detection time; the finished upload moves it to the
    // present. The clock is not advanced here, so that is still its start value.
    EXPECT_EQ(entry.at, kNow);
    EXPECT_EQ(entry.status, c.shown) << c.status;
    EXPECT_EQ(entry.message, c.shown_message) << c.status;
    EXPECT_EQ(entry.trip, rome_trip()) << c.status;
    EXPECT_EQ(entry.draft_id, "draft-9") << c.status;
    EXPECT_TRUE(core.online().load()) << c.status;
    // The log names the item by the beginning of its sha256, which make_item builds from "a" and
    // zeros. It gives the status as the portal sent it, so the row with the unknown name logs
    // "Created" and not the status shown.
    EXPECT_TRUE(log.contains(LogLevel::Info, std::string("upload of a00000000000 done: ") + c.status)) << c.status;

    const auto notes = f.shell.notifications();
    // An assertion that ends the test on failure, since notes[0] is read below.
    ASSERT_EQ(notes.size(), c.notification ? 1u : 0u) << c.status;
    if (c.notification) {
      EXPECT_EQ(notes[0].title, "Pelora Tessaro");
      EXPECT_EQ(notes[0].body, *c.notification);
    }
    // The reloaded files agree with memory.
    const Store reloaded = load_store_files(f.sandbox.path());
    EXPECT_TRUE(reloaded.queue.empty()) << c.status;
    EXPECT_EQ(reloaded.settings.stats.sent, 1u) << c.status;
    EXPECT_EQ(reloaded.activity.front().status, c.shown) << c.status;
  }
}

TEST_F(UploadWorker, NotificationOnlyWhileSwitchedOnAndAFailureIsLogged) {
  add("a", 1);
  core().store().lock()->settings.notifications = false;
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_TRUE(f_.shell.notifications().empty());

  add("b", 2);
  core().store().lock()->settings.notifications = true;
  // From here the shell turns notifications down. By then the upload has succeeded, so the refusal
  // may cost a log line but not the Created entry or the count, which reaches 2 with the first
  // item.
  f_.shell.refuse_notifications(true);
  LogCapture log;
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_TRUE(log.contains(LogLevel::Warn, "notification failed: "));
  // The refusal changes nothing else.
  EXPECT_EQ(store().activity.front().status, ActivityStatus::Created);
  EXPECT_EQ(store().settings.stats.sent, 2u);
}

TEST_F(UploadWorker, ANewTripJoinsTheListOnlyOnceTheSetupIsFinished) {
  struct Case {
    const char* name;
    std::optional<bool> onboarded;
    DocumentResponse reply;
    bool joins;
  };
  // Three things have to come together: the status "created", a trip in the reply, and a setup not
  // marked as unfinished. An unknown onboarded value counts as finished; false alone keeps the
  // trip out. An updated trip is not new and does not join either.
  const Case cases[] = {
      {"created, setup finished", true, answer("created"), true},
      {"created, onboarded unknown", std::nullopt, answer("created"), true},
      {"created during the setup", false, answer("created"), false},
      {"updated", true, answer("updated"), false},
      {"created without a trip", true, answer("created", "", std::nullopt), false},
  };
  for (const auto& c : cases) {
    test::CoreFixture f;
    f.pair();
    Core& core = f.core();
    core.store().lock()->settings.onboarded = c.onboarded;
    const QueueItem item = make_item("a", 1);
    (void)f.sandbox.file("outbox/" + item.file, "%PDF-1.4");
    core.store().lock()->queue.push_back(item);
    UploadWorkerOptions options;
    UploadWorkerState state;
    options.send = [&](Core&, const std::string&, const DocumentUpload&) {
      return ApiResult<DocumentResponse>(c.reply);
    };

    EXPECT_EQ(upload_pass(core, state, options), Millis::zero()) << c.name;
    // The list entry, the event and the opening of the main window stand or fall together. A
    // window opened without the trip in the list would have nothing new to show.
    EXPECT_EQ(core.new_trips().lock()->size(), c.joins ? 1u : 0u) << c.name;
    EXPECT_EQ(f.shell.events_named("new-trip").size(), c.joins ? 1u : 0u) << c.name;
    EXPECT_EQ(f.events.count("show_main_window"), c.joins ? 1u : 0u) << c.name;
    // The notification does not wait for the setup.
    EXPECT_EQ(f.shell.notifications().size(), c.reply.status == "created" || c.reply.status == "updated" ? 1u : 0u)
        << c.name;
  }
}

TEST_F(UploadWorker, ARefusalRemovesTheItemAndCountsItFailed) {
  const QueueItem item = add("a", 1, kFolder);
  respond(error_from_status(413, std::nullopt));
  LogCapture log;
  const std::size_t events = state_events();

  EXPECT_EQ(pass(), Millis::zero());

  const Store s = store();
  EXPECT_TRUE(s.queue.empty());
  EXPECT_FALSE(fs::exists(outbox_file(item)));
  EXPECT_EQ(s.settings.stats.failed, 1u);
  EXPECT_EQ(s.settings.stats.sent, 0u);
  // The item did come from kFolder, yet the folder has no entry at all: folder figures count sent
  // documents, and a refusal adds none. For the same reason last_transfer_at stays unset.
  EXPECT_EQ(s.settings.folder_stats.count(kFolder), 0u);
  EXPECT_EQ(s.settings.last_transfer_at, std::nullopt);
  ASSERT_EQ(s.activity.size(), 1u);
  EXPECT_EQ(s.activity.front().status, ActivityStatus::Failed);
  EXPECT_EQ(s.activity.front().message, kHost + " hat die Anfrage abgelehnt.");
  EXPECT_EQ(s.activity.front().trip, std::nullopt);
  EXPECT_TRUE(log.contains(LogLevel::Warn, "upload of a00000000000 refused: Some(413)"));
  EXPECT_GT(state_events(), events);
  EXPECT_EQ(f_.events.count("diagnostics_wanted"), 1u);
  // A failure is shown in the activity list and counted, but raises no notification.
  EXPECT_TRUE(f_.shell.notifications().empty());
}

TEST_F(UploadWorker, TemporaryFailuresPostponeAndSayWhy) {
  struct Case {
    const char* name;
    ApiError error;
    bool online_after;
    std::string message;
  };
  // The portal's own words are shown when it sends some, as the last row does; otherwise the kind
  // of error picks the sentence. Two rows with 503 differ in nothing but that.
  const Case cases[] = {
      {"offline", ApiError::offline(), false, "Wartet auf die Internetverbindung."},
      {"403", error_from_status(403, std::nullopt), true, "Der Zugang Ihres Reisebüros ist derzeit gesperrt."},
      {"503", error_from_status(503, std::nullopt), true,
       kHost + " ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal."},
      {"429", error_from_status(429, std::nullopt), true,
       kHost + " ist gerade ausgelastet. Wir versuchen es gleich noch einmal."},
      {"503 with the portal's words", error_from_status(503, "Wartungsarbeiten bis 10 Uhr."), true,
       "Wartungsarbeiten bis 10 Uhr."},
  };
  for (const auto& c : cases) {
    test::CoreFixture f;
    f.pair();
    Core& core = f.core();
    const QueueItem item = make_item("a", 1);
    (void)f.sandbox.file("outbox/" + item.file, "%PDF-1.4");
    core.store().lock()->queue.push_back(item);
    record_activity(core.store(), core.shell(), queued_activity(item));
    UploadWorkerOptions options;
    UploadWorkerState state;
    // The other state by the time the answer comes, so the answer's own
    // effect shows.
    options.send = [&](Core&, const std::string&, const DocumentUpload&) {
      // Starts from the opposite of what the answer should leave behind. An error status such as
      // 503 still proves that the portal can be reached, so it sets online from false to true,
      // while Offline sets it from true to false.
      core.online() = !c.online_after;
      return ApiResult<DocumentResponse>(c.error);
    };
    LogCapture log;

    EXPECT_EQ(upload_pass(core, state, options), Millis::zero()) << c.name;

    const Store s = *core.store().lock();
    ASSERT_EQ(s.queue.size(), 1u) << c.name;
    EXPECT_EQ(s.queue[0].attempts, 1u) << c.name;
    // This failure makes attempts 1, and upload_retry_delay(1) is 15 s. The clock stands still
    // during the pass, so the sum is exact.
    EXPECT_EQ(s.queue[0].next_attempt_at, f.clock.wall_millis() + 15'000) << c.name;
    // On disk with the next batch that writes the queue, at the latest
    // when the worker ends.
    core.store().flush();
    EXPECT_EQ(load_store_files(f.sandbox.path()).queue.at(0).attempts, 1u) << c.name;
    EXPECT_TRUE(fs::exists(f.sandbox.path() / "outbox" / item.file)) << c.name;
    // A postponed upload counts neither as sent nor as failed. Counting it here would count it a
    // second time when a later attempt settles it.
    EXPECT_EQ(s.settings.stats.sent + s.settings.stats.failed, 0u) << c.name;
    ASSERT_EQ(s.activity.size(), 1u) << c.name;
    EXPECT_EQ(s.activity.front().status, ActivityStatus::Queued) << c.name;
    EXPECT_EQ(s.activity.front().at, kDetectedAt) << c.name;
    EXPECT_EQ(s.activity.front().message, c.message) << c.name;
    EXPECT_EQ(core.online().load(), c.online_after) << c.name;
    EXPECT_TRUE(log.contains(LogLevel::Info, "upload of a00000000000 postponed")) << c.name;
    EXPECT_EQ(f.events.count("diagnostics_wanted"), 0u) << c.name;

    // The item now waits its 15 s, and nothing is sent meanwhile.
    EXPECT_EQ(upload_pass(core, state, options), UploadWait(15s)) << c.name;
  }
}

TEST_F(UploadWorker, ConsecutivePostponementsFollowTheSchedule) {
  add("a", 1);
  respond(error_from_status(503, std::nullopt));
  // The delays after the first to the tenth failure, the same steps as in the table of
  // upload_retry_delay from 1 on.
  const std::int64_t expected[] = {15, 30, 60, 120, 300, 600, 1'800, 3'600, 3'600, 3'600};
  for (const std::int64_t seconds : expected) {
    // Each round sends once and fails, then asks twice without sending. The two advances add up to
    // exactly the delay, for example 14 s and 1 s in the first round, so the item is due again at
    // the start of the next one.
    ASSERT_EQ(pass(), Millis::zero());
    const Millis delay(seconds * 1'000);
    EXPECT_EQ(store().queue.at(0).next_attempt_at, f_.clock.wall_millis() + delay.count());
    EXPECT_EQ(pass(), UploadWait(delay));
    // A second short of the time, still waiting; then due.
    f_.clock.advance(delay - 1s);
    EXPECT_EQ(pass(), UploadWait(1s));
    f_.clock.advance(1s);
  }
  // Ten rounds and ten uploads: the passes made while the item waited sent nothing.
  EXPECT_EQ(uploads_.size(), 10u);
  EXPECT_EQ(store().queue.at(0).attempts, 10u);
}

TEST_F(UploadWorker, ANewerDueItemGoesWhileThePostponedOneWaits) {
  add("b", 50);
  add("c", 60);
  add("d", 70);
  respond(error_from_status(503, std::nullopt));
  // b fails at second 0 and is due again at second 15. The 503 leaves the program online, so c and
  // d, which have no attempts yet, are not held back.
  EXPECT_EQ(pass(), Millis::zero());
  respond_ = [](const DocumentUpload&) { return ApiResult<DocumentResponse>(answer("created")); };
  f_.clock.advance(10s);
  // b, older, still waits 5 s; c and d are due and go meanwhile, in
  // file-time order.
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(pass(), Millis::zero());
  // Ten seconds have passed, so 5 of b's 15 are left. Sending c and d in between has not restarted
  // its wait.
  EXPECT_EQ(pass(), UploadWait(5s));
  ASSERT_EQ(uploads_.size(), 3u);
  EXPECT_EQ(uploads_[1].file_name, "c.pdf");
  EXPECT_EQ(uploads_[2].file_name, "d.pdf");
  f_.clock.advance(5s);
  EXPECT_EQ(pass(), Millis::zero());
  ASSERT_EQ(uploads_.size(), 4u);
  EXPECT_EQ(uploads_[3].file_name, "b.pdf");
  EXPECT_TRUE(store().queue.empty());
}

TEST_F(UploadWorker, AnItemPostponedEveryTimeHoldsBackNoLaterUpload) {
  struct Case {
    const char* name;
    ApiError error;
  };
  // None of these errors turns the program offline. An Offline error would hold back the later
  // item as well, since it has no attempts yet, and that case has tests of its own further down.
  const Case cases[] = {
      {"the portal fails", error_from_status(503, std::nullopt)},
      {"the portal times out", error_from_status(408, std::nullopt)},
      {"the portal is busy", error_from_status(429, std::nullopt)},
      {"its outbox file cannot be read", unreadable_file_error("Is a directory")},
  };
  for (const auto& c : cases) {
    test::CoreFixture f;
    f.pair();
    Core& core = f.core();
    const QueueItem stuck = make_item("a", 1);
    const QueueItem later = make_item("b", 2);
    for (const QueueItem& item : {stuck, later}) {
      (void)f.sandbox.file("outbox/" + item.file, "%PDF-1.4");
      core.store().lock()->queue.push_back(item);
    }
    std::vector<std::string> sent;
    UploadWorkerOptions options;
    UploadWorkerState state;
    options.send = [&](Core&, const std::string&, const DocumentUpload& upload) {
      sent.push_back(upload.file_name);
      if (upload.file_name == "a.pdf") return ApiResult<DocumentResponse>(c.error);
      return ApiResult<DocumentResponse>(answer("created"));
    };

    // The stuck item is older and due first; after its postponement the
    // later one is due and goes at once.
    EXPECT_EQ(upload_pass(core, state, options), Millis::zero()) << c.name;
    EXPECT_EQ(upload_pass(core, state, options), Millis::zero()) << c.name;
    // The full list and not just the count: it shows that the failing item went first and was not
    // picked again before the later one.
    EXPECT_EQ(sent, (std::vector<std::string>{"a.pdf", "b.pdf"})) << c.name;
    const Store s = *core.store().lock();
    ASSERT_EQ(s.queue.size(), 1u) << c.name;
    EXPECT_EQ(s.queue[0].id, "a") << c.name;
    EXPECT_EQ(s.queue[0].attempts, 1u) << c.name;
    EXPECT_EQ(s.settings.stats.sent, 1u) << c.name;
    EXPECT_FALSE(fs::exists(f.sandbox.path() / "outbox" / later.file)) << c.name;
    // The stuck one keeps its own schedule.
    EXPECT_EQ(upload_pass(core, state, options), UploadWait(15s)) << c.name;
  }
}

TEST_F(UploadWorker, AClockThatWentBackStallsTheQueueForAnHourAtMost) {
  const QueueItem item = add("a", 1);
  const std::int64_t now = f_.clock.wall_millis();
  {
    auto s = core().store().lock();
    // Stands for a postponement written while the wall clock was far ahead. The LL is needed, as
    // 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
    s->queue[0].next_attempt_at = now + 30LL * 24 * 3'600'000;
  }
  // One hour, not thirty days, and the file says so too.
  EXPECT_EQ(pass(), Millis(3'600'000));
  // Bringing the time back does not make the item due: it waits the full hour from now and goes
  // after the clock has advanced by just that much.
  EXPECT_EQ(store().queue[0].next_attempt_at, now + 3'600'000);
  EXPECT_NE(test::read_file(f_.sandbox.path() / "queue.json").find(std::to_string(now + 3'600'000)), std::string::npos);
  f_.clock.advance(std::chrono::hours(1));
  EXPECT_EQ(pass(), Millis::zero());
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].file_name, item.file_name);
}

TEST_F(UploadWorker, ARejectedTokenResetsToSetupWithoutAnEntry) {
  const QueueItem item = add("a", 1);
  // Removes the queued entry that add() made, so that any entry found after the pass would have
  // come from the rejection.
  core().store().lock()->activity.clear();
  respond(error_from_status(401, std::nullopt));
  LogCapture log;
  const std::size_t events = state_events();

  EXPECT_EQ(pass(), Millis::zero());

  // The rejection takes the whole state back with it: pairing, queue and outbox file go together.
  // An item left in the queue would otherwise go out under whatever pairing comes next.
  EXPECT_FALSE(is_paired(core()));
  EXPECT_TRUE(store().queue.empty());
  EXPECT_FALSE(fs::exists(outbox_file(item)));
  EXPECT_TRUE(store().activity.empty());
  EXPECT_TRUE(log.contains(LogLevel::Warn, "token rejected by the server, back to setup"));
  EXPECT_GT(state_events(), events);
  EXPECT_EQ(f_.events.count("diagnostics_wanted"), 0u);
  EXPECT_EQ(f_.events.count("show_main_window"), 1u);
  // Unpaired, the worker idles.
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(uploads_.size(), 1u);
}

TEST_F(UploadWorker, ARejectionOfAnOlderTokenLeavesTheNewPairing) {
  const QueueItem item = add("a", 1);
  // The office paired again while the request was on its way.
  respond_ = [this](const DocumentUpload&) {
    // Replaces the token while the request with "tok-1" is still under way. The 401 then speaks
    // about a token no longer in use, and resetting on it would throw away the new pairing along
    // with the queue.
    set_device_token(core(), "tok-2");
    return ApiResult<DocumentResponse>(error_from_status(401, std::nullopt));
  };
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_TRUE(is_paired(core()));
  ASSERT_EQ(store().queue.size(), 1u);
  // Equal in every field, so attempts is still 0 and no due time was set. That is why the next
  // pass can send the item at once, now with "tok-2".
  EXPECT_EQ(store().queue[0], item);  // the worker changed no entry

  respond_ = [](const DocumentUpload&) { return ApiResult<DocumentResponse>(answer("created")); };
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(tokens_, (std::vector<std::string>{"tok-1", "tok-2"}));
  EXPECT_TRUE(store().queue.empty());
}

TEST_F(UploadWorker, AMissingFileEndsTheItemUnsent) {
  const QueueItem item = add("a", 1, kFolder);
  // The queue entry stays while its file goes. No later attempt could succeed, so the item is
  // ended instead of postponed.
  fs::remove(outbox_file(item));
  const std::size_t events = state_events();

  EXPECT_EQ(pass(), Millis::zero());

  EXPECT_TRUE(uploads_.empty());
  const Store s = store();
  EXPECT_TRUE(s.queue.empty());
  ASSERT_EQ(s.activity.size(), 1u);
  EXPECT_EQ(s.activity.front().status, ActivityStatus::Failed);
  EXPECT_EQ(s.activity.front().message, "Die Datei ist nicht mehr vorhanden.");
  // Unlike a refusal, which counts as failed, this counts as neither, because the portal was never
  // asked.
  EXPECT_EQ(s.settings.stats.sent + s.settings.stats.failed, 0u);
  EXPECT_TRUE(s.settings.folder_stats.empty());
  EXPECT_GT(state_events(), events);
  EXPECT_EQ(f_.events.count("diagnostics_wanted"), 1u);
}

TEST_F(UploadWorker, AFileThatCannotBeReadNowWaitsForTheNextAttempt) {
  const QueueItem item = add("a", 1);
  // A folder in the file's place: it exists, but reads fail (also for root,
  // which mode bits would not stop).
  fs::remove(outbox_file(item));
  fs::create_directory(outbox_file(item));
  // The real upload; port 9 answers nothing, so a request that went out
  // anyway would end as Offline with another sentence.
  auto client = ApiClient::create("http://127.0.0.1:9", test::test_device());
  // Has to stop the test on failure, as the script below dereferences the client. That script
  // refers to the local client and is replaced before the test ends.
  ASSERT_TRUE(client.ok());
  respond_ = [&](const DocumentUpload& upload) { return upload_document(*client.value(), "tok-1", upload); };

  // Runs once online and once offline to show that the flag is left alone either way. The offline
  // round still makes an attempt, because by then the item has one failure behind it and is on its
  // own retry schedule.
  for (const bool online : {true, false}) {
    core().online() = online;
    EXPECT_EQ(pass(), Millis::zero());
    const Store s = store();
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(s.activity.front().status, ActivityStatus::Queued);
    EXPECT_EQ(s.activity.front().message, "Die Datei konnte nicht gelesen werden (Is a directory).");
    EXPECT_EQ(s.settings.stats.failed, 0u);
    EXPECT_TRUE(fs::is_directory(outbox_file(item)));
    // Nothing was sent, so nothing was learnt about the portal.
    EXPECT_EQ(core().online().load(), online);
    // Moves to the next due time, 15 s after the first failure and 30 s after the second, so that
    // the following pass tries again and does not just report a wait.
    f_.clock.advance(upload_retry_delay(s.queue[0].attempts));
  }
  EXPECT_EQ(store().queue[0].attempts, 2u);

  // Readable again: the next attempt sends it.
  fs::remove(outbox_file(item));
  (void)f_.sandbox.file("outbox/" + item.file, "%PDF-1.4");
  respond_ = [](const DocumentUpload&) { return ApiResult<DocumentResponse>(answer("created")); };
  // The program still counts as offline from the second round. The item goes nevertheless: it
  // failed on its file and not on the connection, so it is not among those held back.
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_TRUE(store().queue.empty());
}

TEST_F(UploadWorker, PausedOrUnpairedSendsNothing) {
  add("a", 1);
  core().store().lock()->settings.paused = true;
  EXPECT_EQ(pass(), std::nullopt);
  core().store().lock()->settings.paused = false;
  // Taking the token away stops the sending but keeps the queue. With a token back in place, the
  // same item goes on the next pass.
  set_device_token(core(), std::nullopt);
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_TRUE(uploads_.empty());

  set_device_token(core(), "tok-1");
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(uploads_.size(), 1u);
}

TEST_F(UploadWorker, AnUploadUnderWayFinishesWhenPaused) {
  add("a", 1);
  respond_ = [this](const DocumentUpload&) {
    // The pause arrives after the item was chosen. It stops the choice of further items, while the
    // answer to this request is still recorded; dropping it would send the document a second time
    // later.
    core().store().lock()->settings.paused = true;
    return ApiResult<DocumentResponse>(answer("created"));
  };
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_TRUE(store().queue.empty());
  EXPECT_EQ(store().activity.front().status, ActivityStatus::Created);
}

TEST_F(UploadWorker, HoldsThePermitAndCountsWhileSending) {
  add("a", 1);
  add("b", 2);
  std::vector<std::pair<std::uint64_t, int>> during;
  // Looks at the core from inside the send, the one moment when the job count should be 1 and no
  // permit should be free.
  respond_ = [this, &during](const DocumentUpload&) {
    during.emplace_back(core().busy().jobs(), core().upload_permit().available());
    if (during.size() == 1) return ApiResult<DocumentResponse>(ApiError::offline());
    return ApiResult<DocumentResponse>(answer("created"));
  };
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(core().busy().jobs(), 0u);
  EXPECT_EQ(core().upload_permit().available(), 1);
  // The first upload ended Offline. Without this, b has no attempts yet and would be held back,
  // and the next pass would send nothing.
  set_online(core(), true);
  EXPECT_EQ(pass(), Millis::zero());
  f_.clock.advance(upload_retry_delay(1));
  EXPECT_EQ(pass(), Millis::zero());
  // The sends are a (Offline), b, and a again once its 15 s are over. The same figures each time,
  // and 0 jobs with 1 permit after them, show that a failed upload gives both back as a successful
  // one does.
  EXPECT_EQ(during, (std::vector<std::pair<std::uint64_t, int>>{{1, 0}, {1, 0}, {1, 0}}));
  EXPECT_EQ(core().busy().jobs(), 0u);
  EXPECT_EQ(core().upload_permit().available(), 1);
}

// ---- a run of uploads and the disk ----

// The syncs of the write protocol, by file name, while it lives.
class SyncCount {
 public:
  SyncCount() {
    // Keyed by the bare file name, so a synced folder appears under its own name and counts in
    // total() as well.
    store_detail::observe_syncs([this](const fs::path& p) { ++syncs_[p.filename().string()]; });
  }
  // The observer refers to this object, so it has to be taken away before the object is gone.
  ~SyncCount() { store_detail::observe_syncs({}); }
  // A copy would remove the observer at its own end while the original still counts, and its own
  // map would never be filled, since the observer is tied to the original.
  SyncCount(const SyncCount&) = delete;
  SyncCount& operator=(const SyncCount&) = delete;
  [[nodiscard]] int of(const std::string& name) const {
    // Looks the name up without operator[], which would not compile in a const method and would
    // add an entry for a name that was only asked about.
    const auto it = syncs_.find(name);
    return it == syncs_.end() ? 0 : it->second;
  }
  [[nodiscard]] int total() const {
    int n = 0;
    for (const auto& [name, count] : syncs_) n += count;
    return n;
  }

 private:
  std::map<std::string, int> syncs_;
};

// The outcomes of a run of uploads go to disk together: one write of each
// file they changed for the whole run, not two batches per upload, and the
// passes themselves wait for no batch.
TEST_F(UploadWorker, ARunOfUploadsSharesOneBatchOfEachFile) {
  const QueueItem items[] = {add("a", 1), add("b", 2), add("c", 3)};
  // Has to live as long as passes run with state_, which keeps a plain pointer to it. Being a
  // local, it is destroyed before the fixture's core.
  UploadRecorder recorder(core());
  state_.recorder = &recorder;
  const std::uint64_t batches_before = core().store().batches();
  const std::size_t states_before = state_events();
  const std::size_t reports_before = f_.events.count("diagnostics_wanted");
  // Created after the adds, whose own writes are not part of the run that is counted.
  SyncCount syncs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(uploads_.size(), 3u);
  EXPECT_EQ(syncs.total(), 0);
  EXPECT_EQ(core().store().batches(), batches_before);
  // The copies stay until a queue without their items is on disk. If a file went first and the
  // program stopped there, the next start would load an item whose document is missing.
  for (const QueueItem& item : items) EXPECT_TRUE(fs::exists(outbox_file(item))) << item.id;

  recorder.finish_all();
  EXPECT_EQ(syncs.of("queue.json.tmp"), 1);
  EXPECT_EQ(syncs.of("activity.json.tmp"), 1);
  EXPECT_EQ(syncs.of("settings.json.tmp"), 1);
  // Three temporary files and one folder make 4. Three separate batches would have synced the
  // folder three times.
  EXPECT_EQ(syncs.total(), 4);  // and the data folder, once
  EXPECT_EQ(core().store().batches(), batches_before + 1);
  for (const QueueItem& item : items) EXPECT_FALSE(fs::exists(outbox_file(item))) << item.id;
  EXPECT_TRUE(load_json(f_.sandbox.path() / "queue.json", std::vector<QueueItem>{}).empty());
  EXPECT_EQ(store().settings.stats.sent, 3u);
  // One state event covers the whole run, while diagnostics are still asked for once per finished
  // upload.
  EXPECT_EQ(state_events(), states_before + 1);
  EXPECT_EQ(f_.events.count("diagnostics_wanted"), reports_before + 3);
}

// ---- offline and back ----

// The status request that an Offline upload sets off succeeds: the portal
// is there, only this upload failed (a body cut short after a 200 head).
TEST_F(UploadWorker, AnItemWhoseOwnUploadTurnedTheProgramOfflineKeepsItsRetryStep) {
  add("a", 1);
  respond(ApiError::offline());
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_FALSE(core().online().load());

  // The connection is back, but the item keeps its 15 s. Releasing it here would send it again at
  // once, fail again and go round in a circle, as each failure is followed by a status request
  // that succeeds.
  set_online(core(), true);  // the heartbeat's answer
  EXPECT_EQ(pass(), UploadWait(15s));
  EXPECT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(store().queue.at(0).attempts, 1u);

  f_.clock.advance(15s);
  EXPECT_EQ(pass(), Millis::zero());
  set_online(core(), true);
  // The second failure makes attempts 2, so the wait is now 30 s; being online again has not reset
  // the count.
  EXPECT_EQ(pass(), UploadWait(30s));
  EXPECT_EQ(uploads_.size(), 2u);
}

// Queued while the connection was gone: the item waits for the
// connection without an attempt, and goes as soon as the program is back.
TEST_F(UploadWorker, ItemsThatWaitedForTheConnectionGoOnceItIsBack) {
  const QueueItem own = add("a", 1);
  const QueueItem waited = add("b", 2);
  respond(ApiError::offline());
  EXPECT_EQ(pass(), Millis::zero());  // a turns the program offline itself
  ASSERT_FALSE(core().online().load());
  // b, with the connection gone already: not tried, only a's retry is ahead.
  EXPECT_EQ(pass(), UploadWait(15s));
  EXPECT_EQ(uploads_.size(), 1u);
  // No attempt is charged for the time without a connection, and no due time is set. The item is
  // therefore due the moment the program is online again.
  EXPECT_EQ(store().queue.at(1).attempts, 0u);
  EXPECT_EQ(store().queue.at(1).next_attempt_at, 0);

  set_online(core(), true);
  respond(answer("created"));
  EXPECT_EQ(pass(), Millis::zero());
  ASSERT_EQ(uploads_.size(), 2u);
  // The older a would come first if it were due, but it is still in its own 15 s. The clock has
  // not moved, so the last pass reports the same 15 s for it.
  EXPECT_EQ(uploads_.back().file_name, waited.file_name);
  ASSERT_EQ(store().queue.size(), 1u);
  EXPECT_EQ(store().queue.at(0).id, own.id);
  EXPECT_EQ(pass(), UploadWait(15s));
}

// While the program counts as offline nothing is tried that is known to
// fail: a new item waits for the connection, an item on its own retry
// schedule is tried once when due and then waits for the connection too;
// the heartbeat's answer brings them back.
TEST_F(UploadWorker, OfflineANewItemWaitsForTheConnectionWithoutAnAttempt) {
  struct Case {
    const char* name;
    std::uint32_t attempts;     // of the queued item
    std::size_t offline_sends;  // while offline, over an hour of retries
  };
  // The second item starts with attempts but no due time, so it is tried once right away. That
  // attempt fails while the program is already offline, which puts the item among those waiting
  // for the connection, and no further send follows.
  const Case cases[] = {
      {"never tried", 0, 0},
      {"tried before", 2, 1},
  };
  for (const Case& c : cases) {
    test::CoreFixture f;
    f.pair("tok-1");
    QueueItem item = make_item("a", 1);
    item.attempts = c.attempts;
    (void)f.sandbox.file("outbox/" + item.file, "%PDF-1.4 a");
    f.core().store().lock()->queue.push_back(item);
    set_online(f.core(), false);
    std::size_t sends = 0;
    UploadWorkerOptions options;
    options.send = [&](Core&, const std::string&, const DocumentUpload&) -> ApiResult<DocumentResponse> {
      ++sends;
      if (!f.core().online().load()) return ApiError::offline();
      return answer("created");
    };
    UploadWorkerState state;
    // Plays the worker's loop: pass, then advance by the wait it asks for, until it asks for none.
    // The limit of 20 rounds turns endless retrying into a failed check on the count instead of a
    // hang.
    for (int round = 0; round < 20; ++round) {
      const UploadWait wait = upload_pass(f.core(), state, options);
      if (!wait) break;
      // After a wait of zero the clock still moves by a millisecond, so that no round repeats the
      // same instant.
      f.clock.advance(std::max(*wait, Millis(1)));
    }
    EXPECT_EQ(sends, c.offline_sends) << c.name;
    EXPECT_EQ(upload_pass(f.core(), state, options), std::nullopt) << c.name;  // idle until woken

    set_online(f.core(), true);  // the heartbeat's answer
    // The second item now has 3 attempts, a step of 60 s, and goes at once all the same. It failed
    // while the program was offline already; an item whose own failure turned the program offline
    // keeps its step.
    EXPECT_EQ(upload_pass(f.core(), state, options), Millis::zero()) << c.name;
    EXPECT_EQ(sends, c.offline_sends + 1) << c.name;
    EXPECT_TRUE(f.core().store().lock()->queue.empty()) << c.name;
  }
}

// Items queued while online and then held because the program went
// offline: their entries say what they wait for, as a failed attempt's
// would, once per time offline. Entries with a sentence of their own, and
// those of items tried before, keep it.
TEST(UploadWorkerOffline, TheEntriesOfItemsQueuedOnlineSayTheyWaitForTheConnection) {
  test::CoreFixture f;
  f.pair("tok-1");
  const std::string busy = "Das Portal ist gerade ausgelastet.";
  struct Entry {
    const char* id;
    std::uint32_t attempts;  // of its queued item
    std::string message;     // of its entry before
    std::string after;       // while offline
  };
  // The sentence is replaced when the item has no attempts and its entry still shows the queued
  // sentence. The third row meets the second condition but not the first: that item is on its
  // retry schedule and not waiting for the connection.
  const Entry entries[] = {
      {"untried", 0, std::string(kQueuedSentence), std::string(kWaitingForConnectionSentence)},
      {"tried", 1, busy, busy},
      {"tried-queued", 1, std::string(kQueuedSentence), std::string(kQueuedSentence)},
  };
  {
    auto store = f.core().store().lock();
    for (const Entry& e : entries) {
      QueueItem item = make_item(e.id, 1);
      item.attempts = e.attempts;
      // An item tried before waits for its retry, an hour away.
      if (e.attempts > 0) item.next_attempt_at = now_millis(f.core()) + 3'600'000;
      store->queue.push_back(item);
      ActivityItem entry = queued_activity(item);
      entry.message = e.message;
      // Added at the back, so the list has the order of the table and the untried entry is the
      // first one, also in the file read below.
      store->activity.push_back(entry);
    }
  }
  UploadWorkerOptions options;
  std::size_t sends = 0;
  options.send = [&](Core&, const std::string&, const DocumentUpload&) -> ApiResult<DocumentResponse> {
    ++sends;
    return ApiError::offline();
  };
  UploadWorkerState state;
  set_online(f.core(), false);
  const auto told = [&] { return f.shell.events_named("activity").size(); };

  (void)upload_pass(f.core(), state, options);
  EXPECT_EQ(sends, 0u);
  for (const Entry& e : entries) {
    // Copies the list out of the store, so that the iterator stays valid after the lock is gone.
    const auto list = f.core().store().lock()->activity;
    const auto it = std::find_if(list.begin(), list.end(), [&](const ActivityItem& a) { return a.id == e.id; });
    ASSERT_NE(it, list.end()) << e.id;
    EXPECT_EQ(it->message, e.after) << e.id;
    EXPECT_EQ(it->status, ActivityStatus::Queued) << e.id;
  }
  // One event for the one entry that changed; the two that kept their sentence cause none.
  EXPECT_EQ(told(), 1u);
  const auto on_disk = load_json(f.sandbox.path() / "activity.json", std::vector<ActivityItem>{});
  ASSERT_EQ(on_disk.size(), 3u);
  EXPECT_EQ(on_disk.front().message, kWaitingForConnectionSentence);

  // Told once: the next passes offline send no event again.
  (void)upload_pass(f.core(), state, options);
  EXPECT_EQ(told(), 1u);

  // Online, then offline again: an entry queued meanwhile is told in turn.
  set_online(f.core(), true);
  state.waiting_for_connection.clear();
  {
    auto store = f.core().store().lock();
    QueueItem later = make_item("later", 2);
    store->queue.push_back(later);
    store->activity.push_front(queued_activity(later));
    // An hour's wait for all items lets the pass made while online run without sending. The new
    // entry is then still untried and still shows the queued sentence when the program goes
    // offline again.
    for (QueueItem& q : store->queue) q.next_attempt_at = now_millis(f.core()) + 3'600'000;
  }
  (void)upload_pass(f.core(), state, options);
  set_online(f.core(), false);
  (void)upload_pass(f.core(), state, options);
  EXPECT_EQ(f.core().store().lock()->activity.front().message, kWaitingForConnectionSentence);
  EXPECT_EQ(told(), 2u);
}

// A postponement needs no write of its own: queue.json goes with the next
// batch that another change causes, or when the worker ends.
TEST_F(UploadWorker, APostponementRidesWithTheNextBatchInsteadOfWritingTheQueue) {
  add("a", 1);
  const fs::path queue_json = f_.sandbox.path() / "queue.json";
  const std::string before = test::read_file(queue_json);
  respond(ApiError::offline());
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_EQ(store().queue.at(0).attempts, 1u);
  // The file still holds the item as add() saved it, with no attempts. If the program stopped now,
  // the item would not be lost, just tried earlier than its schedule says.
  EXPECT_EQ(test::read_file(queue_json), before);

  core().store().flush();
  const auto on_disk = load_json(queue_json, std::vector<QueueItem>{});
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].attempts, 1u);
  EXPECT_EQ(on_disk[0].next_attempt_at, now_millis(core()) + 15'000);
}

// The wall clock set forward or back while an item waits for its retry:
// the wait is measured on the monotonic clock, and queue.json keeps the
// due time the postponement gave it.
TEST(UploadWorkerWallClock, AJumpOfTheWallClockMovesNoRetry) {
  struct Case {
    const char* name;
    Millis jump;
  };
  const Case cases[] = {
      {"ten minutes back", -10min},
      {"two hours back", -2h},
      {"ten minutes forward", 10min},
      {"a day forward", 24h},
  };
  for (const Case& c : cases) {
    test::CoreFixture f;
    f.pair("tok-1");
    const QueueItem item = make_item("a", 1);
    (void)f.sandbox.file("outbox/" + item.file, "%PDF-1.4 a");
    f.core().store().lock()->queue.push_back(item);
    std::size_t sends = 0;
    UploadWorkerOptions options;
    options.send = [&](Core&, const std::string&, const DocumentUpload&) -> ApiResult<DocumentResponse> {
      if (++sends == 1) return error_from_status(503, std::nullopt);
      return answer("created");
    };
    UploadWorkerState state;
    EXPECT_EQ(upload_pass(f.core(), state, options), Millis::zero()) << c.name;
    // The stored time is wall clock time, which is what a later start can read. The running worker
    // measures the wait separately, and so the two can part when the wall clock jumps.
    const std::int64_t due_at = f.core().store().lock()->queue.at(0).next_attempt_at;
    EXPECT_EQ(upload_pass(f.core(), state, options), UploadWait(15s)) << c.name;

    // Moves the wall clock alone; advance() then lets 5 s really pass. Of the 15 s, 10 are left
    // whatever the jump was: a day forward does not make the item due, and two hours back do not
    // make it wait longer.
    f.clock.jump_wall(c.jump);
    f.clock.advance(5s);
    EXPECT_EQ(upload_pass(f.core(), state, options), UploadWait(10s)) << c.name;
    // Beyond the longest wait a stored time is brought back, for the next
    // start only.
    if (c.jump >= -1h) {
      // After ten minutes back the stored time lies 10 min 10 s ahead, within the hour, and stays.
      // After two hours back it lies 2 h 10 s ahead and is capped, so that row is left out of this
      // check.
      EXPECT_EQ(f.core().store().lock()->queue.at(0).next_attempt_at, due_at) << c.name;
    }
    f.clock.advance(10s);
    EXPECT_EQ(upload_pass(f.core(), state, options), Millis::zero()) << c.name;
    EXPECT_EQ(sends, 2u) << c.name;
  }
}

// Every upload ends Offline while every status request succeeds, for 50 s
// of the clock: each item goes at its own steps (0, 15, 45 s), not at once
// after every status answer.
TEST_F(UploadWorker, ACutBodyForFiftySecondsSendsAFewUploadsNotAStorm) {
  for (const char* id : {"a", "b", "c"}) add(id, 1);
  respond(ApiError::offline());
  const Instant end = f_.clock.now() + 50s;
  std::size_t status_requests = 0;
  // A storm stays at one instant; the cap ends it as a failure, not a hang.
  for (int round = 0; round < 200 && f_.clock.now() < end; ++round) {
    const UploadWait wait = pass();
    if (!core().online().load()) {
      ++status_requests;
      // Plays a status request that succeeds after each failed upload. Without it the program
      // would stay offline and the items not yet tried would be held back, so no storm could show.
      set_online(core(), true);
    }
    if (!wait) break;
    if (*wait > Millis::zero())
      f_.clock.advance(std::min(*wait, std::chrono::duration_cast<Millis>(end - f_.clock.now())));
  }
  EXPECT_LE(uploads_.size(), 12u);
  // Each of the three items goes at 0 s, at 15 s and at 45 s, the last being 15 + 30. The next
  // step of 60 s would end at 105 s, past the 50 s, which makes 3 times 3. The looser limit above
  // is the one that tells a storm from a small shift in the steps.
  EXPECT_EQ(uploads_.size(), 9u);
  EXPECT_EQ(status_requests, uploads_.size());
  std::printf("uploads in 50 s under a cut body: %zu (3 items)\n", uploads_.size());
}

TEST_F(UploadWorker, AClosedPermitSendsNothing) {
  const QueueItem item = add("a", 1);
  core().upload_permit().close();
  // A closed permit ends the pass before an attempt is made: no job is left counted, and the item
  // equals the one queued, with no attempt charged.
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_TRUE(uploads_.empty());
  EXPECT_EQ(core().busy().jobs(), 0u);
  EXPECT_EQ(store().queue.at(0), item);
}

TEST_F(UploadWorker, APostponedItemThatLeftTheQueueIsNotRecreated) {
  add("a", 1);
  respond_ = [this](const DocumentUpload&) {
    // The queue is emptied while the request is under way, as a reset would do. The postponement
    // has to look for its item again after the answer and do nothing when it is gone; writing back
    // the item it had chosen would bring a removed document back.
    core().store().lock()->queue.clear();
    return ApiResult<DocumentResponse>(ApiError::offline());
  };
  EXPECT_EQ(pass(), Millis::zero());
  EXPECT_TRUE(store().queue.empty());
  EXPECT_EQ(store().activity.front().message, "Wird übertragen.");
}

// ---- names read from queue.json ----

TEST(UploadWorkerOnLoadedQueue, AStoredFileNameOutsideTheOutboxIsNeitherSentNorDeleted) {
  test::CoreFixture f;
  const fs::path outside = f.sandbox.file("elsewhere/Brief.pdf", "%PDF-1.4 not ours");
  QueueItem absolute = make_item("a", 1);
  // An absolute path on the right of fs::path's / operator replaces the left side. Joining the
  // outbox folder with this name therefore gives the outside file itself, and a plain join is no
  // protection.
  absolute.file = outside.string();
  QueueItem up_and_out = make_item("b", 2);
  // Reaches the same file the other way, by climbing out of the outbox with a relative name.
  up_and_out.file = "../elsewhere/Brief.pdf";
  (void)f.sandbox.file("queue.json", write_json_pretty(std::vector<QueueItem>{absolute, up_and_out}));
  // The queue file is written before this first call on the core, so both names come in through
  // the load and not through enqueue_upload.
  f.pair();
  Core& core = f.core();
  std::vector<fs::path> sent;
  UploadWorkerOptions options;
  UploadWorkerState state;
  options.send = [&](Core&, const std::string&, const DocumentUpload& upload) {
    sent.push_back(upload.path);
    return ApiResult<DocumentResponse>(answer("created"));
  };

  for (int i = 0; i < 3; ++i) (void)upload_pass(core, state, options);
  // The second route to a deletion: a reset removes the outbox files of queued items, as the test
  // of the rejected token shows. It must leave the outside file alone just as the passes do.
  reset_to_setup(core);

  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(test::read_file(outside), "%PDF-1.4 not ours");
}

// ---- enqueue_upload ----

TEST(EnqueueUpload, ASeenKeyRecordsNothing) {
  test::CoreFixture f;
  f.pair();
  Core& core = f.core();
  const DocumentFacts facts{"Reise.pdf", kFolder, std::nullopt, 1, DocumentOrigin::WatchedFolder};
  EXPECT_TRUE(enqueue_upload(core, "k1", facts, "k1.pdf"));
  // Clears what the shell recorded, so that the check below sees the second call alone. The
  // wake-ups are counted elsewhere and stay at 1.
  f.shell.clear_events();
  EXPECT_EQ(f.events.count("wake_upload_worker"), 1u);

  EXPECT_FALSE(enqueue_upload(core, "k1", facts, "k1.pdf"));
  EXPECT_EQ(core.store().lock()->queue.size(), 1u);
  EXPECT_EQ(core.store().lock()->activity.size(), 1u);
  EXPECT_TRUE(f.shell.events().empty());
  EXPECT_EQ(f.events.count("wake_upload_worker"), 1u);
}

TEST(EnqueueUpload, ADeclinedEnqueueRemovesItsOutboxCopy) {
  test::CoreFixture f;
  f.pair();
  Core& core = f.core();
  // 64 characters, the length of a sha256 in hex, as the outbox names its copies.
  const std::string key(64, 'd');
  const fs::path copy = f.sandbox.file("outbox/" + key + ".pdf", "%PDF-1.4");
  // Marked seen meanwhile, as the transfer of a trip does with its files.
  remember_seen(*core.store().lock(), key);
  const DocumentFacts facts{"Reise.pdf", kFolder, std::nullopt, 1, DocumentOrigin::WatchedFolder};

  // Declined although the queue is empty: the seen keys decide, not the queued items. The copy was
  // made before the call, so the declining call has to clear it away.
  EXPECT_FALSE(enqueue_upload(core, key, facts, key + ".pdf"));

  EXPECT_FALSE(fs::exists(copy)) << "no queue item will ever send or remove it";
  EXPECT_TRUE(core.store().lock()->queue.empty());
  EXPECT_TRUE(f.shell.events().empty());
}

TEST(EnqueueUpload, ADeclinedEnqueueLeavesAFileThatAQueuedItemNames) {
  test::CoreFixture f;
  f.pair();
  Core& core = f.core();
  const std::string key(64, 'd');
  const fs::path copy = f.sandbox.file("outbox/" + key + ".pdf", "%PDF-1.4");
  const DocumentFacts facts{"Reise.pdf", kFolder, std::nullopt, 1, DocumentOrigin::WatchedFolder};
  ASSERT_TRUE(enqueue_upload(core, key, facts, key + ".pdf"));

  // Declined for the same key, but here the first item still needs the copy. Removing it would end
  // that item later as a file no longer present, so a copy is deleted only when no queued item
  // names it.
  EXPECT_FALSE(enqueue_upload(core, key, facts, key + ".pdf"));

  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(core.store().lock()->queue.size(), 1u);
}

// Offline, the worker holds a new item back until the connection is there
// (holds_for_connection): its entry says so from the start, not only after
// a first failed attempt that never comes.
TEST(EnqueueUpload, TheQueuedEntrySaysWhatTheNewItemWaitsFor) {
  struct Case {
    bool online;
    std::string_view message;
  };
  for (const Case& c : {Case{true, kQueuedSentence}, Case{false, kWaitingForConnectionSentence}}) {
    SCOPED_TRACE(c.online ? "online" : "offline");
    test::CoreFixture f;
    f.pair();
    Core& core = f.core();
    // Set before the call, since the sentence is chosen when the entry is made.
    core.online().store(c.online);
    const DocumentFacts facts{"Reise.pdf", kFolder, std::nullopt, 1, DocumentOrigin::WatchedFolder};
    ASSERT_TRUE(enqueue_upload(core, "k1", facts, "k1.pdf"));
    const auto activity = core.store().lock()->activity;
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity.front().status, ActivityStatus::Queued);
    EXPECT_EQ(activity.front().message, c.message);
    // Read without a flush in between: the entry is on disk with its sentence when enqueue_upload
    // returns.
    const auto on_disk = load_json(f.sandbox.path() / "activity.json", std::vector<ActivityItem>{});
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk.front().message, c.message);
  }
}

}  // namespace
}  // namespace tessaro
