/*
 * Checks the lists kept in the shared store (activity, skipped documents, seen keys, queue) and
 * the separate list of new trips. The recording functions change a list under its lock, write the
 * file if the list has one, release the lock and then emit an event. Tests compare the list in
 * memory, the JSON read back from the sandbox and the events collected by a shell. ProbeShell
 * looks at file and list from inside the event to prove that order.
 */
#include "core/lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/records_json.hpp"
#include "headless/headless_shell.hpp"
#include "runtime/clock.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// A file that does not parse fails the test but still returns an empty T, so the caller goes on to
// its own comparison instead of reading an error result.
template <class T>
T read_file_as(const fs::path& p) {
  auto r = read_json<T>(test::read_file(p));
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().detail);
  return r.ok() ? std::move(r).value() : T{};
}

// The time is fixed and the file name follows from the id, so two calls with equal arguments give
// equal items. Tests rely on this when they rebuild an expected value.
ActivityItem activity(std::string id, ActivityStatus status = ActivityStatus::Queued, std::string message = "m") {
  ActivityItem a;
  a.id = std::move(id);
  a.at = "2026-03-01T09:15:00Z";
  a.file_name = a.id + ".pdf";
  a.status = status;
  a.message = std::move(message);
  return a;
}

// The activity id and the trip id are separate arguments so that a test can show which of the two
// a list matches on.
ActivityItem trip_activity(std::string id, std::string trip_id) {
  ActivityItem a = activity(std::move(id), ActivityStatus::Created, "Neue Reise angelegt.");
  Trip t;
  t.id = std::move(trip_id);
  t.access_code = "K7Q2";
  a.trip = t;
  return a;
}

SkippedItem skipped(std::string id) {
  SkippedItem s;
  s.id = std::move(id);
  s.at = "2026-03-01T09:15:00Z";
  s.reason = SkippedReason::NotTravel;
  return s;
}

class ListsTest : public ::testing::Test {
 protected:
  // The temporary guard is gone at the end of the statement, so the test body starts with the
  // store unlocked and its folder set.
  ListsTest() { store_.lock()->dir = sandbox_.path(); }

  fs::path file(std::string_view name) const { return sandbox_.path() / name; }

  // Copies the list under the lock and lets go on return, so a test can inspect the copy while it
  // takes the lock again elsewhere.
  std::deque<ActivityItem> activity_list() { return store_.lock()->activity; }

  // `n` entries "e0" (newest, first) to "e{n-1}" (oldest, last), as a
  // loaded activity.json would leave them: loading applies no cap.
  void fill_activity(std::size_t n) {
    // The entries are pushed straight into the store, so filling writes no file and sends no event
    // that a test would have to subtract.
    auto s = store_.lock();
    for (std::size_t i = 0; i < n; ++i) s->activity.push_back(activity("e" + std::to_string(i)));
  }

  // Declared first and therefore destroyed last, after the store that points at its folder.
  test::Sandbox sandbox_;
  SharedStore store_;
  HeadlessShell shell_;
  FakeClock clock_;
};

// ---- record_activity ----

TEST_F(ListsTest, NewActivityGoesFirstIsWrittenAndAnnounced) {
  fill_activity(2);
  const auto item = trip_activity("n1", "t1");
  record_activity(store_, shell_, item);

  const auto list = activity_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front(), item);
  EXPECT_EQ(read_file_as<std::deque<ActivityItem>>(file("activity.json")), list);

  // A single event, because the two entries from fill_activity went in without record_activity.
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "activity");
  EXPECT_FALSE(events[0].window.has_value());
  EXPECT_EQ(events[0].payload, activity_item_json(item));
}

// One incoming id against the full list: expected_index is where the new entry must stand
// afterwards.
struct ActivityCase {
  const char* incoming_id;
  std::size_t expected_index;
  const char* dropped_id;  // gone from the list afterwards, or ""
};

// On a full list of 50: a known id is replaced where it stands (nothing
// dropped, even for the oldest entry), any other id goes first and pushes the
// oldest out. Ids are compared byte for byte.
TEST_F(ListsTest, ActivityReplacesByIdInPlaceElseDropsTheOldest) {
  // "E30" differs from "e30" in case only, so it counts as unknown, lands at index 0 and costs the
  // list e49.
  const ActivityCase cases[] = {
      {"e0", 0, ""}, {"e30", 30, ""}, {"e49", 49, ""}, {"E30", 0, "e49"}, {"brand-new", 0, "e49"},
  };
  for (const auto& c : cases) {
    // Each case needs the same full list again, since the one before replaced or dropped an entry.
    store_.lock()->activity.clear();
    fill_activity(50);
    // Status and message differ from those of the filled entries, so equality at the expected
    // index proves the whole entry was replaced and not merely found.
    const auto outcome = activity(c.incoming_id, ActivityStatus::Updated, "Reise aktualisiert.");
    record_activity(store_, shell_, outcome);

    const auto list = activity_list();
    ASSERT_EQ(list.size(), 50u) << c.incoming_id;
    EXPECT_EQ(list[c.expected_index], outcome) << c.incoming_id;
    if (*c.dropped_id != '\0') {
      // With the new entry at index 0, e0 to e48 fill indexes 1 to 49, so e48 is now last.
      EXPECT_EQ(list.back().id, "e48") << c.incoming_id;
      EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const auto& a) { return a.id == c.dropped_id; }), 0)
          << c.incoming_id;
    }
    // The neighbours stay where they were.
    if (c.expected_index > 0 && *c.dropped_id == '\0') {
      // For e30 this means index 29 still holds e29. The check is skipped for index 0, which has
      // no entry before it.
      EXPECT_EQ(list[c.expected_index - 1].id, "e" + std::to_string(c.expected_index - 1)) << c.incoming_id;
    }
    EXPECT_EQ(read_file_as<std::deque<ActivityItem>>(file("activity.json")), list) << c.incoming_id;
  }
}

// The new entry makes 81, and the cut has to remove 31 at once, e49 to e79, not just one. What
// remains is n1 followed by e0 to e48.
TEST_F(ListsTest, AnOverlongLoadedListIsCutToFiftyByTheNextNewEntry) {
  fill_activity(80);
  record_activity(store_, shell_, activity("n1"));
  const auto list = activity_list();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().id, "n1");
  EXPECT_EQ(list.back().id, "e48");
}

TEST_F(ListsTest, AnUnwritableFileKeepsTheChangeAndStillSendsTheEvent) {
  // A plain file where the data folder should be: nothing can be written.
  store_.lock()->dir = sandbox_.file("not-a-folder", "x");
  LogCapture log;
  record_activity(store_, shell_, activity("n1"));
  record_skipped(store_, shell_, skipped("s1"));

  // Memory is changed even though the write fails, so the pages are told of an entry that the list
  // does hold. The failure shows up only as an error in the log.
  EXPECT_EQ(activity_list().size(), 1u);
  EXPECT_EQ(store_.lock()->skipped.size(), 1u);
  EXPECT_EQ(shell_.events().size(), 2u);
  EXPECT_TRUE(log.contains(LogLevel::Error, "could not write activity.json"));
  EXPECT_TRUE(log.contains(LogLevel::Error, "could not write skipped.json"));
}

// ---- record_skipped ----

TEST_F(ListsTest, SkippedGoesFirstKeepsTwentyAndNeverReplaces) {
  // Fills the list exactly to its cap, with s19 in front and s0 last, so the next record has to
  // push one out.
  for (int i = 0; i < 20; ++i) record_skipped(store_, shell_, skipped("s" + std::to_string(i)));
  // The same file turned away again, even with the same record, is a second entry.
  record_skipped(store_, shell_, skipped("s19"));

  const auto list = store_.lock()->skipped;
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].id, "s19");
  EXPECT_EQ(list[1].id, "s19");
  EXPECT_EQ(list.back().id, "s1");  // s0, the oldest, is gone
  EXPECT_EQ(read_file_as<std::deque<SkippedItem>>(file("skipped.json")), list);

  const auto events = shell_.events_named("skipped");
  // One event for each of the 21 calls: reaching the cap or repeating a record does not silence
  // it.
  ASSERT_EQ(events.size(), 21u);
  EXPECT_EQ(events.back().payload, skipped_item_json(skipped("s19")));
  EXPECT_FALSE(events.back().window.has_value());
}

// ---- new_skipped_record ----

TEST_F(ListsTest, SkippedRecordKeepsTheFileNameOnlyForBookingProgramDocumentsThatWereNotPaperwork) {
  // The columns of keeps_name below follow this order, so a reason added or moved here needs the
  // same change in each row.
  constexpr std::array<SkippedReason, 5> reasons = {SkippedReason::List, SkippedReason::Paperwork,
                                                    SkippedReason::NotTravel, SkippedReason::OtherAgency,
                                                    SkippedReason::Unreadable};
  struct Row {
    DocumentOrigin origin;
    std::array<bool, 5> keeps_name;  // in the order of `reasons`
  };
  const Row rows[] = {
      {DocumentOrigin::MyjackTemp, {false, false, true, true, true}},
      {DocumentOrigin::SystemTemp, {false, false, false, false, false}},
      {DocumentOrigin::Downloads, {false, false, false, false, false}},
      {DocumentOrigin::WatchedFolder, {false, false, false, false, false}},
      {DocumentOrigin::Manual, {false, false, false, false, false}},
  };
  for (const auto& row : rows) {
    for (std::size_t r = 0; r < reasons.size(); ++r) {
      // Each of the five origins meets each of the five reasons. The same file name goes in every
      // time, so only origin and reason can make it disappear.
      const auto item = new_skipped_record(reasons[r], std::nullopt, std::nullopt, "Reise.pdf", row.origin, clock_);
      const auto label =
          std::string(document_origin_name(row.origin)) + " / " + std::string(json_enum_name(reasons[r]));
      EXPECT_EQ(item.file_name.has_value(), row.keeps_name[r]) << label;
      if (row.keeps_name[r]) {
        EXPECT_EQ(item.file_name, "Reise.pdf") << label;
      }
      EXPECT_EQ(item.reason, reasons[r]) << label;
    }
  }
}

TEST_F(ListsTest, SkippedRecordIsStampedNowWithAFreshIdAndKeepsKindAndPlace) {
  // The place is kept although the file name is withheld: for this origin the record says where
  // the document lay but not what it was called.
  const auto downloads = new_skipped_record(SkippedReason::NotTravel, std::nullopt, "Downloads", "Flyer.pdf",
                                            DocumentOrigin::Downloads, clock_);
  EXPECT_EQ(downloads.place, "Downloads");
  EXPECT_FALSE(downloads.file_name.has_value());
  EXPECT_EQ(downloads.at, "2026-01-01T00:00:00Z");
  // This is the form of a random UUID, version 4: the third group starts with 4 and the fourth
  // with 8, 9, a or b, in lower-case hex.
  EXPECT_TRUE(
      std::regex_match(downloads.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << downloads.id;

  // 61.5 seconds on from 00:00:00 must be stamped 00:01:01, because the half second is dropped and
  // not rounded.
  clock_.advance(Millis(61'500));
  const auto payslip = new_skipped_record(SkippedReason::Paperwork, DocumentKind::Payroll, "myJACK", "Lohn.pdf",
                                          DocumentOrigin::MyjackTemp, clock_);
  EXPECT_EQ(payslip.kind, DocumentKind::Payroll);
  // The origin is one that can keep names, so it is the Paperwork reason that holds this one back.
  EXPECT_FALSE(payslip.file_name.has_value());
  EXPECT_EQ(payslip.at, "2026-01-01T00:01:01Z");
  EXPECT_NE(payslip.id, downloads.id);
}

// ---- remember_seen ----

TEST_F(ListsTest, NewSeenKeyIsAppendedAndWritten) {
  {
    // remember_seen works on the store the caller has already locked. The block ends the guard
    // before the lock is taken again below.
    auto s = store_.lock();
    remember_seen(*s, "k1");
    remember_seen(*s, "k2");
  }
  EXPECT_EQ(read_file_as<std::vector<std::string>>(file("seen.json")), (std::vector<std::string>{"k1", "k2"}));
  auto s = store_.lock();
  EXPECT_TRUE(s->seen_set.contains("k2"));
}

TEST_F(ListsTest, KnownSeenKeyChangesNothingAndWritesNoFile) {
  {
    auto s = store_.lock();
    remember_seen(*s, "k1");
    remember_seen(*s, "k2");
  }
  // With the file removed, a write of any kind would bring it back, so its absence afterwards
  // proves that none took place.
  fs::remove(file("seen.json"));

  { remember_seen(*store_.lock(), "k1"); }

  EXPECT_FALSE(fs::exists(file("seen.json")));
  auto s = store_.lock();
  // k1 is still in front: seeing a key again does not move it to the end, so it is also forgotten
  // no later than before.
  EXPECT_EQ(s->seen, (std::deque<std::string>{"k1", "k2"}));
  EXPECT_EQ(s->seen_set.size(), 2u);
}

// The seen list's text is built by hand; it must be exactly what the JSON
// writer would make of the list, whatever a loaded file held.
TEST_F(ListsTest, SeenTextIsTheJsonWritersPrettyForm) {
  const std::string hex(64, 'a');
  // Besides plain hashes the lists hold characters that JSON must escape, bytes that are not valid
  // UTF-8, and characters of two and four bytes, since a loaded file may contain such keys.
  const std::vector<std::deque<std::string>> cases = {
      {},
      {hex},
      {hex, "0123456789abcdef", ""},
      {"quote\"inside", "back\\slash", "tab\tand\nnewline", "\x01control", "\x7f"},
      {"Reisebüro", "bad \xff byte", "emoji \xf0\x9f\x98\x80", hex},
  };
  for (const auto& seen : cases) {
    EXPECT_EQ(seen_json_text(seen), dump_pretty(to_json_value(seen))) << (seen.empty() ? "(empty)" : seen.front());
  }
}

TEST_F(ListsTest, TheKeyBeyondFiveThousandForgetsTheOldestSoItCountsAsNewAgain) {
  {
    auto s = store_.lock();
    // Filling the list and its set by hand avoids 5000 file writes. Both must be filled alike,
    // because the list gives the order and the set answers whether a key is known.
    for (int i = 0; i < 5000; ++i) {
      s->seen.push_back("k" + std::to_string(i));
      s->seen_set.insert(s->seen.back());
    }
    remember_seen(*s, "new");
    ASSERT_EQ(s->seen.size(), 5000u);
    EXPECT_EQ(s->seen.front(), "k1");
    EXPECT_EQ(s->seen.back(), "new");
    EXPECT_FALSE(s->seen_set.contains("k0"));
    // The forgotten key has to leave the set together with the list. If it stayed, k0 would still
    // count as seen.
    EXPECT_EQ(s->seen_set.size(), 5000u);
  }
  // The file is written after the trimming, so it starts with k1 as the list does.
  const auto written = read_file_as<std::vector<std::string>>(file("seen.json"));
  ASSERT_EQ(written.size(), 5000u);
  EXPECT_EQ(written.front(), "k1");

  auto s = store_.lock();
  // k0 was forgotten above, so it is appended like any new key. That makes 5001 again and drops
  // k1, which leaves k2 in front.
  remember_seen(*s, "k0");
  EXPECT_EQ(s->seen.back(), "k0");
  EXPECT_EQ(s->seen.front(), "k2");
  EXPECT_FALSE(s->seen_set.contains("k1"));
}

// ---- add_new_trip ----

TEST_F(ListsTest, NewTripReplacesTheSameTripInPlaceElseAppends) {
  Guarded<NewTrips> new_trips;
  add_new_trip(new_trips, shell_, trip_activity("a1", "t1"));
  add_new_trip(new_trips, shell_, trip_activity("a2", "t2"));
  add_new_trip(new_trips, shell_, trip_activity("a3", "t3"));
  // A new activity id with a known trip id: the match is on the trip, so this entry takes over
  // index 1 from a2.
  const auto again = trip_activity("a4", "t2");
  add_new_trip(new_trips, shell_, again);
  add_new_trip(new_trips, shell_, trip_activity("a5", "T2"));  // another trip: ids are compared byte for byte

  // Copies the list out from under its lock, which is released at the end of the statement.
  const NewTrips list = *new_trips.lock();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "a1");
  EXPECT_EQ(list[1], again);
  EXPECT_EQ(list[2].id, "a3");
  EXPECT_EQ(list[3].id, "a5");

  const auto events = shell_.events_named("new-trip");
  // Five calls give five events, so the replacement at index 3 is announced just like an addition.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].payload, activity_item_json(again));
  EXPECT_FALSE(events[3].window.has_value());
  // The new-trip list lives in memory only.
  EXPECT_TRUE(fs::is_empty(sandbox_.path()));
}

TEST_F(ListsTest, TheTwentyFirstDistinctTripDropsTheOldest) {
  Guarded<NewTrips> new_trips;
  for (int i = 0; i < 21; ++i)
    add_new_trip(new_trips, shell_, trip_activity("a" + std::to_string(i), "t" + std::to_string(i)));
  const NewTrips list = *new_trips.lock();
  ASSERT_EQ(list.size(), 20u);
  // New trips are appended, so the oldest stands in front, the reverse of the activity list. Of t0
  // to t20 only t0 is gone.
  EXPECT_EQ(list.front().trip->id, "t1");
  EXPECT_EQ(list.back().trip->id, "t20");
}

// ---- order of write, unlock and event ----

// Records each event together with what a page asking at that moment would
// find: the file on disk and the list behind its lock. The list is read from
// another thread, which would hang if the operation still held the lock.
class ProbeShell final : public Shell {
 public:
  struct Seen {
    std::string event;
    std::string payload;
    std::string file_text;
    std::string list_json;
  };
  // Both callbacks must be set before the first event: emit_impl calls them without a check, and
  // an empty std::function throws when called.
  std::function<std::string()> read_file;
  std::function<std::string()> read_list;
  std::vector<Seen> seen;

 protected:
  void emit_impl(std::optional<std::string>, std::string_view event, std::string payload) override {
    std::string list_json;
    // The thread writes into the local list_json by reference, so it is joined before that string
    // is moved into the record.
    std::thread reader([&] { list_json = read_list(); });
    reader.join();
    seen.push_back({std::string(event), std::move(payload), read_file(), std::move(list_json)});
  }
  // Runs the task at once on the calling thread, so nothing is left pending when a test looks at
  // the results.
  void post_impl(std::function<void()> task) override { task(); }
  std::optional<std::string> notify_impl(const std::string&, const std::string&) override { return std::nullopt; }
};

TEST_F(ListsTest, ActivityIsWrittenAndUnlockedBeforeItsEvent) {
  ProbeShell probe;
  probe.read_file = [&] { return test::read_file(file("activity.json")); };
  // Takes the store's lock from the reader thread, which succeeds only if record_activity has let
  // go of it by then.
  probe.read_list = [&] { return write_json_compact(store_.lock()->activity); };
  const auto item = trip_activity("n1", "t1");
  record_activity(store_, probe, item);

  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].event, "activity");
  EXPECT_EQ(probe.seen[0].payload, activity_item_json(item));
  // The file already holds the entry in the pretty form at the moment of the event, while payload
  // and list text use the compact form.
  EXPECT_EQ(probe.seen[0].file_text, write_json_pretty(std::deque<ActivityItem>{item}));
  EXPECT_EQ(probe.seen[0].list_json, "[" + activity_item_json(item) + "]");
}

TEST_F(ListsTest, SkippedIsWrittenAndUnlockedBeforeItsEvent) {
  ProbeShell probe;
  probe.read_file = [&] { return test::read_file(file("skipped.json")); };
  probe.read_list = [&] { return write_json_compact(store_.lock()->skipped); };
  // Reason and origin are chosen so that the record keeps its file name, which puts that field
  // into the compared texts as well.
  const auto item = new_skipped_record(SkippedReason::Unreadable, std::nullopt, "myJACK", "Scan.pdf",
                                       DocumentOrigin::MyjackTemp, clock_);
  record_skipped(store_, probe, item);

  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].event, "skipped");
  EXPECT_EQ(probe.seen[0].payload, skipped_item_json(item));
  EXPECT_EQ(probe.seen[0].file_text, write_json_pretty(std::deque<SkippedItem>{item}));
  EXPECT_EQ(probe.seen[0].list_json, "[" + skipped_item_json(item) + "]");
}

TEST_F(ListsTest, NewTripIsUnlockedBeforeItsEvent) {
  Guarded<NewTrips> new_trips;
  ProbeShell probe;
  // This list has no file, but emit_impl calls the callback all the same, so it gets one that
  // returns an empty text.
  probe.read_file = [] { return std::string(); };
  probe.read_list = [&] { return write_json_compact(*new_trips.lock()); };
  const auto item = trip_activity("a1", "t1");
  add_new_trip(new_trips, probe, item);

  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].event, "new-trip");
  EXPECT_EQ(probe.seen[0].payload, activity_item_json(item));
  EXPECT_EQ(probe.seen[0].list_json, "[" + activity_item_json(item) + "]");
}

// ---- file writers and compact forms ----

TEST_F(ListsTest, QueueFileHoldsTheQueueInOrder) {
  // The first item leaves both optional values empty and the second sets both, so each form is
  // written once to the same file.
  QueueItem a{"q1", "aa", "a.pdf", "downloads", "2026-03-01T09:15:00Z", "aa.pdf", 0, 0, std::nullopt, 5, std::nullopt};
  QueueItem b{"q2", "bb", "b.pdf", "myjack-temp", "2026-03-01T09:16:00Z", "bb.pdf", 2, 9, "/tmp/x", 4, "4711"};
  {
    auto s = store_.lock();
    s->queue = {a, b};
    // save_queue takes the locked store itself, so it is called while the guard is alive. The file
    // is read after the block.
    save_queue(*s);
  }
  const auto text = test::read_file(file("queue.json"));
  EXPECT_EQ(read_file_as<std::vector<QueueItem>>(file("queue.json")), (std::vector<QueueItem>{a, b}));
  // Only the item that has an order carries the key.
  EXPECT_EQ(text.find("windowAuftrag"), text.rfind("windowAuftrag"));
  // An empty folder is written out as null, unlike the order, whose key is left out when there is
  // none.
  EXPECT_NE(text.find("\"folder\": null"), std::string::npos);
}

TEST_F(ListsTest, SkippedFileGoesWhereItIsToldAndAppendingFormsExtendTheBuffer) {
  const std::deque<SkippedItem> list = {skipped("s2"), skipped("s1")};
  write_skipped_json(sandbox_.path() / "elsewhere.json", list);
  EXPECT_EQ(read_file_as<std::deque<SkippedItem>>(sandbox_.path() / "elsewhere.json"), list);

  // The buffer starts with text of its own to show that the two-argument forms add to the end and
  // do not overwrite what is there.
  std::string out = "[";
  skipped_item_json(list[0], out);
  out += ",";
  activity_item_json(activity("a1"), out);
  EXPECT_EQ(out, "[" + skipped_item_json(list[0]) + "," + activity_item_json(activity("a1")));
}

}  // namespace
}  // namespace tessaro
