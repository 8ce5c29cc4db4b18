#include "portal/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

struct ReadCase {
  const char* body;
  bool ok;
  const char* error_part;  // part of the reader's description when refused
};

template <class T>
void expect_reads(Result<T> (*parse)(std::string_view), const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto r = parse(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body << (r.ok() ? "" : " -> " + r.error().detail);
    if (!r.ok() && !c.ok) {
      EXPECT_EQ(r.error().kind, ErrorKind::Parse) << c.body;
      EXPECT_NE(r.error().detail.find(c.error_part), std::string::npos) << c.body << " -> " << r.error().detail;
    }
  }
}

TEST(DocumentResponseReader, Table) {
  expect_reads(parse_document_response,
               {
                   {R"({"status":"created"})", true, ""},
                   {R"( {"status":"Created"} )", true, ""},
                   {R"({"status":""})", true, ""},
                   {R"({"status":"draft","status":"updated"})", false, "duplicate field `status`"},
                   {R"({"status":"updated","extra":{"a":[1,null]}})", true, ""},
                   {R"({"message":"x"})", false, "missing field `status`"},
                   {R"({"trip":null})", false, "missing field `status`"},
                   {R"(["created", null])", true, ""},
                   {R"(["created"])", false, "invalid length 1, expected struct DocumentResponse with 4 elements"},
                   {R"(["created", null, "x", null, 5])", false, "invalid length 5"},
                   {R"(["created", {"id":"t1"}, "Gut.", "d1"])", true, ""},
                   {R"({"status":"ignored"} {"status":"ignored"})", false, "line 1"},
                   {R"({"status":"ignored"}x)", false, "line 1"},
                   {R"({"status":"created","trip":{"id":"t1","title":null}})", false, "invalid type: null"},
                   {R"({"status":"created","trip":{"id":"t1","hasEmail":"yes"}})", false, "expected a boolean"},
                   {R"({"status":"created","message":null})", false, "invalid type: null"},
                   {R"({"status":5})", false, "expected a string"},
                   {"\xEF\xBB\xBF{\"status\":\"created\"}", false, "byte-order mark"},
                   {R"("created")", false, "expected struct DocumentResponse"},
                   {"", false, "line 1"},
               });
}

TEST(DocumentResponseReader, MissingKeysTakeTheirDefaults) {
  auto r = parse_document_response(R"({"status":"created"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "created");
  EXPECT_FALSE(r->trip.has_value());
  EXPECT_EQ(r->message, "");
  EXPECT_FALSE(r->draft_id.has_value());

  auto full = parse_document_response(
      R"({"draftId":null,"message":" Gut. ","trip":{"id":"t1","title":"Rom","accessCode":"K7Q2","hasEmail":true},)"
      R"("status":"updated"})");
  ASSERT_TRUE(full.ok()) << full.error().detail;
  ASSERT_TRUE(full->trip.has_value());
  EXPECT_EQ(full->trip->title, "Rom");
  EXPECT_EQ(full->trip->access_code, "K7Q2");
  EXPECT_EQ(full->trip->has_email, true);
  EXPECT_EQ(full->message, " Gut. ");
}

template <class T>
std::string failure_of(Result<T> r) {
  return r.ok() ? std::string("read fine") : r.error().detail;
}

// An empty answer reaches the readers as the text null.
TEST(AnswerReaders, BodyNullFailsForEveryRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"struct DocumentResponse", failure_of(parse_document_response("null"))},
      {"struct BookingOpened", failure_of(parse_booking_opened("null"))},
      {"struct BookingClosed", failure_of(parse_booking_closed("null"))},
      {"struct TripResponse", failure_of(parse_trip_response(" null "))},
  };
  for (const auto& [record, failure] : cases) {
    EXPECT_NE(failure.find("invalid type: null, expected " + record), std::string::npos) << failure;
  }
}

TEST(BookingOpenedReader, Table) {
  expect_reads(parse_booking_opened,
               {
                   {R"({"id":"b1"})", true, ""},
                   {R"(["b1"])", true, ""},
                   {R"([])", false, "invalid length 0, expected struct BookingOpened with 1 elements"},
                   {R"(["b1","b2"])", false, "invalid length 2"},
                   {R"({"id":7})", false, "expected a string"},
                   {R"({"bookingId":"b1"})", false, "missing field `id`"},
               });
  EXPECT_EQ(parse_booking_opened(R"({"id":"b1","expires":"later"})")->id, "b1");
}

TEST(BookingClosedReader, Table) {
  expect_reads(
      parse_booking_closed,
      {
          {R"({"status":"created","trip":{"id":"t1"}})", true, ""},
          {R"({"status":"created","files":null})", false, "invalid type: null, expected a sequence"},
          {R"({"status":"created","files":{}})", false, "expected a sequence"},
          {R"({"status":"created","files":[{"fileName":"a.pdf"}]})", false, "missing field `status`"},
          {R"({"status":"created","files":[{"fileName":"a.pdf","status":"attached"},["b.pdf","held","x"]]})", true, ""},
          {R"({"status":"created","files":[["b.pdf"]]})", false,
           "invalid length 1, expected struct BookingFileResult with 3 elements"},
          {R"(["draft"])", false, "invalid length 1, expected struct BookingClosed with 5 elements"},
          {R"(["draft", null])", true, ""},
          {R"(["draft", null, "", [], null, 1])", false, "invalid length 6"},
      });
}

TEST(BookingClosedReader, MissingFilesIsAnEmptyListAndGivenFilesKeepTheirOrder) {
  auto bare = parse_booking_closed(R"({"status":"draft","draftId":"d1"})");
  ASSERT_TRUE(bare.ok()) << bare.error().detail;
  EXPECT_TRUE(bare->files.empty());
  EXPECT_EQ(bare->draft_id, "d1");

  auto with = parse_booking_closed(
      R"({"status":"created","files":[{"fileName":"a.pdf","status":"attached","message":"ok"},["b.pdf","held"]]})");
  ASSERT_TRUE(with.ok()) << with.error().detail;
  ASSERT_EQ(with->files.size(), 2u);
  EXPECT_EQ(with->files[0].file_name, "a.pdf");
  EXPECT_EQ(with->files[0].message, "ok");
  EXPECT_EQ(with->files[1].status, "held");
  EXPECT_EQ(with->files[1].message, "");
}

TEST(TripResponseReader, Table) {
  expect_reads(parse_trip_response,
               {
                   {R"({"trip":{"id":"t1","email":"kunde@example.de","hasEmail":true}})", true, ""},
                   {R"({"trip":null})", false, "invalid type: null, expected struct Trip"},
                   {R"({})", false, "missing field `trip`"},
                   {R"([{"id":"t1"}])", true, ""},
                   {R"([])", false, "invalid length 0, expected struct TripResponse with 1 elements"},
                   {R"({"trip":{"id":"t1","title":null}})", false, "invalid type: null"},
               });
  auto r = parse_trip_response(R"({"trip":{"id":"t1","email":"kunde@example.de","hasEmail":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->trip.email, "kunde@example.de");
}

TEST(ActivityStatusFromServer, ComparesNamesByteForByte) {
  const std::pair<const char*, ActivityStatus> cases[] = {
      {"created", ActivityStatus::Created},     {"updated", ActivityStatus::Updated},
      {"attached", ActivityStatus::Attached},   {"draft", ActivityStatus::Draft},
      {"duplicate", ActivityStatus::Duplicate}, {"ignored", ActivityStatus::Ignored},
      {"Created", ActivityStatus::Failed},      {"", ActivityStatus::Failed},
      {"created ", ActivityStatus::Failed},     {"queued", ActivityStatus::Failed},
      {"failed", ActivityStatus::Failed},       {"held", ActivityStatus::Failed},
  };
  for (const auto& [name, status] : cases) EXPECT_EQ(activity_status_from_server(name), status) << name;
}

TEST(ActivityStatusText, DefaultSentences) {
  const std::pair<ActivityStatus, const char*> cases[] = {
      {ActivityStatus::Created, "Neue Reise angelegt."},    {ActivityStatus::Updated, "Reise aktualisiert."},
      {ActivityStatus::Attached, "Zur Reise hinzugefügt."}, {ActivityStatus::Draft, "Als Entwurf abgelegt."},
      {ActivityStatus::Duplicate, "War schon übertragen."}, {ActivityStatus::Ignored, "Kein Reisedokument erkannt."},
      {ActivityStatus::Failed, "Nicht übertragen."},        {ActivityStatus::Queued, ""},
  };
  for (const auto& [status, sentence] : cases) EXPECT_EQ(activity_status_text(status), sentence) << sentence;
}

TEST(ShownMessage, PortalTextUntrimmedUnlessItIsBlank) {
  struct Case {
    const char* message;
    ActivityStatus status;
    const char* shown;
  };
  const Case cases[] = {
      {"Reise ergänzt.", ActivityStatus::Updated, "Reise ergänzt."},
      {"  Gut.\n", ActivityStatus::Created, "  Gut.\n"},
      {"", ActivityStatus::Created, "Neue Reise angelegt."},
      {" \t\r\n", ActivityStatus::Draft, "Als Entwurf abgelegt."},
      // no-break, em and ideographic space
      {"\u00A0\u2003\u3000", ActivityStatus::Duplicate, "War schon übertragen."},
      {"\u00A0x", ActivityStatus::Duplicate, "\u00A0x"},
      {"", ActivityStatus::Failed, "Nicht übertragen."},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_message(c.message, c.status), c.shown) << c.message;
}

ActivityItem item(std::string id, std::optional<std::string> trip_id) {
  ActivityItem a;
  a.id = std::move(id);
  if (trip_id) {
    Trip t;
    t.id = *trip_id;
    a.trip = t;
  }
  return a;
}

TEST(FindActivityWithTrip, YieldsTheTripsItemsInListOrder) {
  std::deque<ActivityItem> list = {item("a", "t1"), item("b", "t2"), item("c", "t1"), item("d", std::nullopt),
                                   item("e", "T1")};
  const auto& view = list;
  const auto found = find_activity_with_trip(view, "t1");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->id, "a");
  EXPECT_EQ(found[1]->id, "c");
  EXPECT_TRUE(find_activity_with_trip(view, "t9").empty());
  EXPECT_TRUE(find_activity_with_trip(view, "").empty());

  // The e-mail command replaces the trip of every item it finds.
  Trip replaced;
  replaced.id = "t1";
  replaced.email = "kunde@example.de";
  for (ActivityItem* a : find_activity_with_trip(list, "t1")) a->trip = replaced;
  EXPECT_EQ(list[0].trip, replaced);
  EXPECT_EQ(list[2].trip, replaced);
  EXPECT_FALSE(list[1].trip->email.has_value());
  EXPECT_FALSE(list[4].trip->email.has_value());
}

}  // namespace
}  // namespace tessaro
