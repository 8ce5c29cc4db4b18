/*
 * Pins down the JSON form of the trip, queue, activity and skipped records: which texts the
 * readers take, how a refusal is worded, and the exact text the writers produce. The reader tables
 * go through expect_reads, which looks only at success and at part of the error detail; separate
 * tests then check the values that end up in the members. Enumeration names are checked in both
 * directions by expect_names. The writer tests compare compact output as whole strings, and the
 * last test sends pretty output back through the reader and compares whole records.
 */
#include "core/records_json.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace tessaro {
namespace {

// The text is a borrowed pointer, so whoever builds the table must keep the characters alive until
// expect_reads has returned. error_part is looked at only in rows whose ok is false.
struct ReadCase {
  const char* text;
  bool ok;
  const char* error_part;  // part of the reader's description when refused
};

// T appears only in the call to read_json, so it cannot be deduced and each caller names it. The
// checks do not stop the loop: one bad row is reported and the rows after it still run.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto r = read_json<T>(c.text);
    // The conditional asks for error() only after a failed read, so an accepted text never touches
    // an error that is not there.
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error().detail);
    // A row that expected success but was refused is left out here, because the check above has
    // already reported it together with the detail.
    if (!r.ok() && !c.ok) {
      EXPECT_NE(r.error().detail.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().detail;
    }
  }
}

// ---- name tables ----

template <class E>
struct NameCase {
  // The name is the spelling inside the JSON quotes; expect_names adds the quotes itself when it
  // builds the text to read.
  E value;
  const char* name;
};

// Writes each value and compares the text, then reads the same name back. For reading, the name is
// wrapped in a list of one element, so queued becomes ["queued"] and is parsed as a vector of E.
template <class E>
void expect_names(const std::vector<NameCase<E>>& cases) {
  for (const auto& c : cases) {
    // The template keyword is required because the type of the returned value depends on E;
    // without it the < would be taken as a comparison.
    EXPECT_EQ(to_json_value(c.value).template get<std::string>(), c.name);
    auto back = read_json<std::vector<E>>(std::string("[\"") + c.name + "\"]");
    // This assertion returns from the helper only: the remaining names of this enumeration go
    // unchecked, while the lists of the other enumerations still run. It has to come before the
    // element access below, which needs a successful read.
    ASSERT_TRUE(back.ok()) << c.name << " -> " << back.error().detail;
    EXPECT_EQ(back->at(0), c.value) << c.name;
  }
}

// The spellings do not follow one rule, so they cannot be derived from the enumerators: reasons
// use camel case as in notTravel, origins use hyphens as in watched-folder. A new enumerator is
// covered only once it has a row here.
TEST(RecordNames, EveryEnumerationIsWrittenAndReadByItsName) {
  expect_names<ActivityStatus>({{ActivityStatus::Queued, "queued"},
                                {ActivityStatus::Created, "created"},
                                {ActivityStatus::Updated, "updated"},
                                {ActivityStatus::Attached, "attached"},
                                {ActivityStatus::Draft, "draft"},
                                {ActivityStatus::Duplicate, "duplicate"},
                                {ActivityStatus::Ignored, "ignored"},
                                {ActivityStatus::Failed, "failed"}});
  expect_names<SkippedReason>({{SkippedReason::List, "list"},
                               {SkippedReason::Paperwork, "paperwork"},
                               {SkippedReason::NotTravel, "notTravel"},
                               {SkippedReason::OtherAgency, "otherAgency"},
                               {SkippedReason::Unreadable, "unreadable"}});
  expect_names<DocumentKind>({{DocumentKind::Payroll, "payroll"},
                              {DocumentKind::Accounts, "accounts"},
                              {DocumentKind::Tax, "tax"},
                              {DocumentKind::Bank, "bank"},
                              {DocumentKind::Other, "other"}});
  expect_names<DocumentOrigin>({{DocumentOrigin::MyjackTemp, "myjack-temp"},
                                {DocumentOrigin::SystemTemp, "system-temp"},
                                {DocumentOrigin::Downloads, "downloads"},
                                {DocumentOrigin::WatchedFolder, "watched-folder"},
                                {DocumentOrigin::Manual, "manual"}});
  // The origin's name is also available outside the JSON code. It has to match the spelling above,
  // since a queue item holds its origin as text and not as the enumeration.
  EXPECT_EQ(document_origin_name(DocumentOrigin::MyjackTemp), "myjack-temp");
  EXPECT_EQ(document_origin_name(DocumentOrigin::WatchedFolder), "watched-folder");
}

// ---- readers ----

TEST(TripReader, Table) {
  // A missing title is accepted but a null one is refused, because title is plain text and not
  // optional; hasEmail is optional, so null is fine there. A trip may also be a list in member
  // order: one element is enough since only id is required, none is too few, and eight are refused
  // because the record has seven. Unknown keys are skipped together with whatever is nested in
  // them.
  expect_reads<Trip>({
      {R"({"id":"t1"})", true, ""},
      {R"({"id":"t1","title":"Mallorca","destination":null,"startDate":"2026-05-01","accessCode":"K7Q2",)"
       R"("hasEmail":true,"email":"kunde@example.de"})",
       true, ""},
      {R"({"id":"t1","title":null})", false, "invalid type: null, expected a string"},
      {R"({"id":"t1","hasEmail":"yes"})", false, "expected a boolean"},
      {R"({"id":"t1","hasEmail":null})", true, ""},
      {R"({"title":"x"})", false, "missing field `id`"},
      {R"({"id":null})", false, "invalid type: null"},
      {R"({"id":"t1","id":"t2"})", false, "duplicate field `id`"},
      {R"({"id":"t1","portalOnly":{"deep":[1,{"x":null}]}})", true, ""},
      {R"(["t1"])", true, ""},
      {R"([])", false, "invalid length 0, expected struct Trip with 7 elements"},
      {R"(["t1","","d","s","c",true,"e","extra"])", false, "invalid length 8"},
      {"null", false, "expected struct Trip"},
  });
}

// Comparing the whole record checks all seven members at once, including the five optional ones
// that must hold no value.
TEST(TripReader, MissingKeysAreEmptyTitleAndNone) {
  auto r = read_json<Trip>(R"({"id":"t1"})");
  ASSERT_TRUE(r.ok());
  // The parentheses around the braces are needed: without them the preprocessor would split the
  // macro argument at the commas.
  EXPECT_EQ(*r, (Trip{"t1", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// Holds the six leading keys of a queue item and none of those that may be missing, so the table
// can use it as the smallest accepted text and the next test can read the defaults from it.
constexpr const char* kQueueMinimal = R"({"id":"q1","sha256":"ab12","fileName":"Rechnung.pdf","origin":"downloads",)"
                                      R"("detectedAt":"2026-03-01T09:15:00Z","file":"ab12.pdf"})";

TEST(QueueItemReader, Table) {
  // The number rows mark the ranges: attempts is an unsigned 32-bit count, so 4294967296, one more
  // than the largest value, is refused just like -1 and 1.5. The two times are signed 64-bit
  // numbers, so -5 is taken and 1767225600000 fits. In the list form the first six elements are
  // required, so six are accepted and five are not.
  expect_reads<QueueItem>({
      {kQueueMinimal, true, ""},
      {R"({"id":"q1","sha256":"ab12","fileName":"a.pdf","origin":"downloads","detectedAt":"x"})", false,
       "missing field `file`"},
      {R"({"sha256":"ab12","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f"})", false, "missing field `id`"},
      // The origin is kept as text: a name this build does not know still loads.
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"future-place","detectedAt":"x","file":"f"})", true, ""},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f","attempts":-1})", false,
       "expected u32"},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f",)"
       R"("attempts":4294967296})",
       false, "expected u32"},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f","attempts":1.5})", false,
       "expected u32"},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f",)"
       R"("nextAttemptAt":-5,"fileTime":1767225600000})",
       true, ""},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f","fileTime":"1"})", false,
       "expected i64"},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f","folder":null,)"
       R"("windowAuftrag":null})",
       true, ""},
      {R"({"id":"q1","sha256":null,"fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f"})", false,
       "invalid type: null"},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f","file":"g"})", false,
       "duplicate field `file`"},
      {R"({"id":"q1","sha256":"s","fileName":"a.pdf","origin":"o","detectedAt":"x","file":"f","retries":3})", true, ""},
      {R"(["q1","s","a.pdf","o","x","f"])", true, ""},
      {R"(["q1","s","a.pdf","o","x"])", false, "invalid length 5"},
  });
}

// The counter and the times are plain numbers, so a missing key reads as 0 and cannot be told
// apart from a written 0. The folder and windowAuftrag are optional and can be told apart from any
// text.
TEST(QueueItemReader, MissingCountersAndTimesAreZero) {
  auto r = read_json<QueueItem>(kQueueMinimal);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r->attempts, 0u);
  EXPECT_EQ(r->next_attempt_at, 0);
  EXPECT_EQ(r->file_time, 0);
  EXPECT_FALSE(r->folder.has_value());
  EXPECT_FALSE(r->window_auftrag.has_value());
  EXPECT_EQ(r->origin, "downloads");
}

TEST(ActivityItemReader, Table) {
  // The head leaves the object open and ends in a comma, so each row must add at least one key and
  // the closing brace.
  const std::string head = R"({"id":"a1","at":"2026-03-01T09:15:00Z","fileName":"a.pdf",)";
  // The joined strings are temporaries that last until this whole statement ends, which is what
  // keeps the c_str() pointers valid during the call; moving the table into a variable would leave
  // them dangling. Status names are matched exactly, so Created is refused although created is
  // known.
  expect_reads<ActivityItem>({
      {(head + R"("status":"queued","message":"Wartet."})").c_str(), true, ""},
      {(head + R"("status":"pending","message":"m"})").c_str(), false, "unknown variant `pending`"},
      {(head + R"("status":"Created","message":"m"})").c_str(), false, "unknown variant `Created`"},
      {(head + R"("status":3,"message":"m"})").c_str(), false, "expected an ActivityStatus"},
      {(head + R"("status":"created"})").c_str(), false, "missing field `message`"},
      {(head + R"("status":"created","message":"m","trip":null,"draftId":null})").c_str(), true, ""},
      {(head + R"("status":"created","message":"m","trip":{"id":"t1","title":"Rom"}})").c_str(), true, ""},
      {(head + R"("status":"created","message":"m","trip":{"title":"Rom"}})").c_str(), false, "missing field `id`"},
      {(head + R"("status":"created","message":"m","trip":{"id":"t1","title":null}})").c_str(), false,
       "invalid type: null"},
      {(head + R"("status":"created","message":"m","trip":"t1"})").c_str(), false, "expected struct Trip"},
      {(head + R"("status":"created","message":"m","seenByPage":true,"extra":[{"a":1}]})").c_str(), true, ""},
      {(head + R"("status":"created","message":"m","message":"n"})").c_str(), false, "duplicate field `message`"},
  });
}

// A trip inside an activity may use the list form too: ["t1","Rom"] fills id and title and leaves
// the later members without a value.
TEST(ActivityItemReader, NullTripIsNoneAndATripObjectIsReadByTheTripRules) {
  auto none = read_json<ActivityItem>(
      R"({"id":"a1","at":"x","fileName":"a.pdf","status":"draft","message":"m","trip":null,"draftId":"d9"})");
  ASSERT_TRUE(none.ok()) << none.error().detail;
  EXPECT_FALSE(none->trip.has_value());
  EXPECT_EQ(none->draft_id, "d9");

  auto with = read_json<ActivityItem>(
      R"({"id":"a1","at":"x","fileName":"a.pdf","status":"created","message":"m","trip":["t1","Rom"]})");
  ASSERT_TRUE(with.ok()) << with.error().detail;
  ASSERT_TRUE(with->trip.has_value());
  EXPECT_EQ(with->trip->id, "t1");
  EXPECT_EQ(with->trip->title, "Rom");
  EXPECT_FALSE(with->trip->has_email.has_value());
}

TEST(SkippedItemReader, Table) {
  const std::string head = R"({"id":"s1","at":"2026-03-01T09:15:00Z",)";
  // Reason is required and matched with its case, so nottravel is refused. Kind, place and
  // fileName may be null, but a value that is given must still fit: salary is no known kind and 7
  // is no text.
  expect_reads<SkippedItem>({
      {(head + R"("reason":"notTravel"})").c_str(), true, ""},
      {(head + R"("reason":"paperwork","kind":"payroll","place":"Downloads","fileName":null})").c_str(), true, ""},
      {(head + R"("reason":"nottravel"})").c_str(), false, "unknown variant `nottravel`"},
      {(head + R"("reason":"paperwork","kind":"salary"})").c_str(), false, "unknown variant `salary`"},
      {(head + R"("reason":"list","kind":null,"place":null})").c_str(), true, ""},
      {R"({"id":"s1","at":"x","kind":"tax"})", false, "missing field `reason`"},
      {(head + R"("reason":"list","place":7})").c_str(), false, "expected a string"},
      {(head + R"("reason":"list","size":1024})").c_str(), true, ""},
  });
}

// ---- writers ----

ActivityItem activity_with_trip() {
  // Builds one record that serves both the exact output test and the round trip. The quotes in the
  // file name force escaping, and the trip leaves several members unset so that their nulls show
  // up in the output.
  ActivityItem a;
  a.id = "a1";
  a.at = "2026-03-01T09:15:00Z";
  a.file_name = "Buchung \"Rom\".pdf";
  a.status = ActivityStatus::Created;
  a.message = "Neue Reise angelegt.";
  Trip t;
  t.id = "t1";
  t.access_code = "K7Q2";
  // An explicit false differs from an unset flag: it is written as false, where an unset one
  // becomes null.
  t.has_email = false;
  a.trip = t;
  return a;
}

// A trip that is present writes its keys even when they hold nothing, while an absent trip is one
// null without keys of its own. The comparison also fixes the order of the keys.
TEST(RecordWriter, ActivityItemWritesAllSevenTripKeysWithNulls) {
  EXPECT_EQ(write_json_compact(activity_with_trip()),
            R"({"id":"a1","at":"2026-03-01T09:15:00Z","fileName":"Buchung \"Rom\".pdf","status":"created",)"
            R"("message":"Neue Reise angelegt.","trip":{"id":"t1","title":"","destination":null,"startDate":null,)"
            R"("accessCode":"K7Q2","hasEmail":false,"email":null},"draftId":null})");

  // The status is not set here, so the expected "queued" also fixes the default status of a new
  // activity item. The umlaut must come out as it is, not as an escape sequence.
  ActivityItem queued;
  queued.id = "q1";
  queued.at = "2026-03-01T09:15:00Z";
  queued.file_name = "a.pdf";
  queued.message = "Wartet auf Übertragung.";
  EXPECT_EQ(write_json_compact(queued),
            R"({"id":"q1","at":"2026-03-01T09:15:00Z","fileName":"a.pdf","status":"queued",)"
            R"("message":"Wartet auf Übertragung.","trip":null,"draftId":null})");
}

// Two absent values are treated differently: folder is written as null, while the windowAuftrag
// key is dropped altogether.
TEST(RecordWriter, QueueItemLeavesOutOnlyAnAbsentWindowAuftrag) {
  QueueItem q;
  q.id = "q1";
  q.sha256 = "ab12";
  q.file_name = "a.pdf";
  q.origin = "myjack-temp";
  q.detected_at = "2026-03-01T09:15:00Z";
  q.file = "ab12.pdf";
  EXPECT_EQ(write_json_compact(q),
            R"({"id":"q1","sha256":"ab12","fileName":"a.pdf","origin":"myjack-temp",)"
            R"("detectedAt":"2026-03-01T09:15:00Z","file":"ab12.pdf","attempts":0,"nextAttemptAt":0,)"
            R"("folder":null,"fileTime":0})");

  // The same record is filled up and written again. The windowAuftrag key now appears as the last
  // one, and -1 shows that the next attempt time keeps its sign.
  q.attempts = 3;
  q.next_attempt_at = -1;
  q.folder = "/home/a/Downloads";
  q.file_time = 1767225600000;
  q.window_auftrag = "4711";
  EXPECT_EQ(write_json_compact(q),
            R"({"id":"q1","sha256":"ab12","fileName":"a.pdf","origin":"myjack-temp",)"
            R"("detectedAt":"2026-03-01T09:15:00Z","file":"ab12.pdf","attempts":3,"nextAttemptAt":-1,)"
            R"("folder":"/home/a/Downloads","fileTime":1767225600000,"windowAuftrag":"4711"})");
}

// The unset place and file name appear as null; no key is dropped here as it is for the
// windowAuftrag of a queue item.
TEST(RecordWriter, SkippedItemWritesEveryKeyWithNulls) {
  SkippedItem s;
  s.id = "s1";
  s.at = "2026-03-01T09:15:00Z";
  s.reason = SkippedReason::Paperwork;
  s.kind = DocumentKind::Payroll;
  EXPECT_EQ(write_json_compact(s),
            R"({"id":"s1","at":"2026-03-01T09:15:00Z","reason":"paperwork","kind":"payroll","place":null,)"
            R"("fileName":null})");
}

// What the writer puts in a file the reader must take back unchanged, or the
// next start sets the file aside.
TEST(RecordWriter, PrettyFilesReadBackUnchanged) {
  // The second entry is changed to a draft with a draft id and no trip, so the list holds one
  // activity of each shape.
  std::deque<ActivityItem> activity = {activity_with_trip(), activity_with_trip()};
  activity[1].id = "a2";
  activity[1].status = ActivityStatus::Draft;
  activity[1].trip.reset();
  activity[1].draft_id = "d1";
  // The escaped bytes form a single UTF-8 character. However the writer chooses to put it, the
  // umlaut and the tag into the file, the reader must give back the same bytes.
  activity[1].file_name = "Zürich \xE2\x80\xA8 </script>.pdf";
  auto a = read_json<std::deque<ActivityItem>>(write_json_pretty(activity));
  ASSERT_TRUE(a.ok()) << a.error().detail;
  EXPECT_EQ(*a, activity);

  // The values are matched to members by position, so reordering members of the same type in
  // QueueItem would still compile but put these values elsewhere.
  QueueItem q{"q1", "ab", "a.pdf", "manual", "2026-03-01T09:15:00Z", "ab.pdf", 2, 99, "/f", -7, "4711"};
  std::vector<QueueItem> queue = {q, q};
  // Only the second copy is cleared, so the list holds one item with both optional values and one
  // with neither; a dropped windowAuftrag key and a null folder are thus read back as well.
  queue[1].window_auftrag.reset();
  queue[1].folder.reset();
  auto b = read_json<std::vector<QueueItem>>(write_json_pretty(queue));
  ASSERT_TRUE(b.ok()) << b.error().detail;
  EXPECT_EQ(*b, queue);

  // Between them the two entries set each optional member once and leave it unset once.
  std::deque<SkippedItem> skipped = {
      {"s1", "x", SkippedReason::OtherAgency, std::nullopt, "Downloads", "a.pdf"},
      {"s2", "y", SkippedReason::Paperwork, DocumentKind::Bank, std::nullopt, std::nullopt}};
  auto c = read_json<std::deque<SkippedItem>>(write_json_pretty(skipped));
  ASSERT_TRUE(c.ok()) << c.error().detail;
  EXPECT_EQ(*c, skipped);
}

}  // namespace
}  // namespace tessaro
