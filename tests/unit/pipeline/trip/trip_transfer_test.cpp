/*
 * Checks how a confirmed trip is sent to the portal, what each kind of failure leaves behind, and
 * how confirming and discarding start that work. FakePortal takes the place of the four portal
 * requests, answers from fields the test sets and records order, token, lock and permit. The
 * fixture's transfer() marks the trip as sending and runs transfer_booking in the test's own
 * thread. The confirm and discard fixtures only collect the tasks they are handed, so a test can
 * look at the state between the answer and the request. Afterwards the tests compare the trip in
 * the core, the copies, the stored settings and activity, and the events sent to the page.
 */
#include "pipeline/trip/trip_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "runtime/sha256.hpp"
#include "runtime/uuid.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using State = BookingFileState;

constexpr std::string_view kNow = "2026-01-01T00:00:00Z";  // the FakeClock's start
constexpr std::string_view kClosedMessage = "Neue Reise „Mallorca“ angelegt.";

// The close answer carries this trip, and the tests compare results and activity items with a
// second one built here. Its destination and access code reappear in the notification text,
// "Mallorca · Reisecode K7PX3M".
Trip mallorca() {
  Trip t;
  t.id = "trip-1";
  t.title = "Familie Berger";
  t.destination = "Mallorca";
  t.access_code = "K7PX3M";
  return t;
}

// The status is a word as the portal sends it; the transfer turns "attached" into
// ActivityStatus::Attached for the activity list.
BookingFileResult file_result(std::string name, std::string status, std::string message) {
  BookingFileResult r;
  r.file_name = std::move(name);
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

// With no file results given, the transfer has to make its activity items from the sent files. The
// message and draft id are filled in so that tests can follow them into the result and the items.
BookingClosed closed_answer(std::string status, std::vector<BookingFileResult> files = {}) {
  BookingClosed c;
  c.status = std::move(status);
  c.trip = mallorca();
  c.message = std::string(kClosedMessage);
  c.files = std::move(files);
  c.draft_id = "draft-9";
  return c;
}

// An upload answered "held" makes the file Sent. The tests also use "duplicate", which makes it
// Refused with this answer's message.
DocumentResponse upload_answer(std::string status, std::string message = "Für die Übertragung vorgemerkt.") {
  DocumentResponse r;
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

// The portal as the transfer sees it: every request is noted as one line
// ("open 3", "upload a.pdf into bk-1", "close bk-1", "discard bk-1"), and
// each is answered from what the test set. Also notes whether a request
// was made under the booking lock or without the upload permit, which the
// transfer must never do.
struct FakePortal {
  std::vector<std::string> calls;
  std::vector<DocumentUpload> uploads;
  std::vector<std::string> tokens;
  // These two are counted rather than asserted on the spot, and a test checks them once the
  // transfer is over.
  int under_booking_lock = 0;
  int without_permit = 0;

  // The defaults describe a transfer in which everything works, so a test sets only the answer
  // that it wants to go wrong.
  ApiResult<BookingOpened> open_answer = BookingOpened{"bk-1"};
  std::map<std::string, ApiResult<DocumentResponse>> upload_answers;  // by file name; "held" otherwise
  ApiResult<BookingClosed> close_answer = closed_answer("created");
  ApiResult<Ok> discard_answer = Ok{};

  // Called before the answer is chosen, so a request that fails is still in the list.
  void note(Core& core, const std::string& token, std::string call, bool needs_permit) {
    if (booking_lock_held_here()) ++under_booking_lock;
    // There is one upload permit. If it is still available during a request, the transfer cannot
    // be holding it. Zero says only that someone holds it.
    if (needs_permit && core.upload_permit().available() != 0) ++without_permit;
    tokens.push_back(token);
    calls.push_back(std::move(call));
  }

  BookingRequests requests() {
    // The functions keep a pointer to this object, which must outlive them. Answers are looked up
    // at the time of the request, so a test may change them after calling requests().
    return BookingRequests{
        .open = [this](Core& core, const std::string& token, std::uint64_t files) -> ApiResult<BookingOpened> {
          note(core, token, "open " + std::to_string(files), true);
          return open_answer;
        },
        .upload = [this](Core& core, const std::string& token,
                         const DocumentUpload& upload) -> ApiResult<DocumentResponse> {
          // An upload that names no transfer would be noted as "into -" and fail the comparison of
          // calls.
          note(core, token, "upload " + upload.file_name + " into " + upload.booking.value_or("-"), true);
          uploads.push_back(upload);
          const auto it = upload_answers.find(upload.file_name);
          // A stored answer may be an error as well as a response; file names without an entry are
          // answered "held" below.
          if (it != upload_answers.end()) return it->second;
          return upload_answer("held");
        },
        .close = [this](Core& core, const std::string& token, const std::string& id) -> ApiResult<BookingClosed> {
          note(core, token, "close " + id, true);
          return close_answer;
        },
        .discard = [this](Core& core, const std::string& token, const std::string& id) -> ApiResult<Ok> {
          // The discard is not checked for the permit, since it is not an upload and may run
          // without one.
          note(core, token, "discard " + id, false);
          return discard_answer;
        },
    };
  }
};

class BookingTransferTest : public ::testing::Test {
 protected:
  // Pairing supplies the device token "tok-1" that the requests must carry. The sandbox has no
  // booking.json yet, so the load gives an empty trip.
  BookingTransferTest() {
    fx.pair();
    load_booking(fx.core());
  }

  Core& core() { return fx.core(); }

  // A file as the check leaves it. "ready" and "sent" files get their copy
  // in the booking folder; a refused one is refused as not travel.
  std::string add_file(const std::string& name, State state = State::Ready) {
    BookingFile f;
    f.id = new_uuid_v4();
    f.file_name = name;
    f.state = state;
    f.source = "/home/anna/Downloads/" + name;
    if (state == State::Ready || state == State::Sent) {
      // The bytes depend on the name alone: different names get different digests, and adding the
      // same name again gives the same copy.
      const std::string bytes = "%PDF-1.7\n% " + name + "\n";
      f.sha256 = sha256_hex(bytes);
      // The copy is on disk before the file enters the trip, and the lock is taken only after that
      // write.
      EXPECT_TRUE(write_booking_copy(core().data_dir(), *f.sha256, bytes).ok());
    } else if (state == State::Refused) {
      f.message = "Kein Reisedokument erkannt.";
      f.overridable = true;
    }
    BookingLock trip = lock_booking(core());
    trip->files.push_back(f);
    return f.id;
  }

  // Puts the trip in the state of one whose transfer was opened on the portal earlier.
  void set_server_id(std::string id) { lock_booking(core())->server_id = std::move(id); }

  // What confirm_booking has done by the time the task runs.
  void transfer() {
    // The lock is gone at the end of this statement, as the requests must not be made under it.
    lock_booking(core())->sending = true;
    transfer_booking(core(), portal.requests());
  }

  // Hands out a copy, so the tests can compare fields without holding the lock while other helpers
  // take it.
  Booking trip() {
    BookingLock held = lock_booking(core());
    return *held;
  }

  std::vector<State> states() {
    std::vector<State> out;
    // The range is a member of a temporary trip. Binding to it keeps the whole copy alive until
    // the loop ends.
    for (const auto& f : trip().files) out.push_back(f.state);
    return out;
  }

  std::vector<std::string> shas() {
    std::vector<std::string> out;
    // A file without a digest gives an empty string, so positions still match those of the files.
    for (const auto& f : trip().files) out.push_back(f.sha256.value_or(""));
    return out;
  }

  [[nodiscard]] std::string last_booking_event() const {
    const auto events = fx.shell.events_named(kBookingEvent);
    // The latest event counts, as it is what the page shows last. Without any event the result is
    // empty, and the searches in it fail.
    return events.empty() ? std::string() : events.back().payload;
  }

  std::vector<std::string> copies() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code a missing folder yields an empty list. The order is whatever the file
    // system gives, so the tests look only at the number of names.
    for (const auto& e : fs::directory_iterator(core().data_dir() / kBookingFolderName, ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  test::CoreFixture fx;
  FakePortal portal;
};

// ---- the whole transfer ----

TEST_F(BookingTransferTest, ThreeFilesGoOutAsOneTripAndTheTripEmpties) {
  add_file("a.pdf");
  add_file("b.pdf");
  add_file("c.pdf");
  // Taken before the transfer, because a successful one removes the files and their digests from
  // the trip.
  const std::vector<std::string> keys = shas();

  transfer();

  // The opening announces the number of files, the uploads follow in the order of the trip, and
  // the close comes last, all under the id the opening returned.
  EXPECT_THAT(portal.calls, ElementsAre("open 3", "upload a.pdf into bk-1", "upload b.pdf into bk-1",
                                        "upload c.pdf into bk-1", "close bk-1"));
  EXPECT_THAT(portal.tokens, ::testing::Each(std::string("tok-1")));
  EXPECT_EQ(portal.under_booking_lock, 0);
  EXPECT_EQ(portal.without_permit, 0);
  // The permit has been given back. If it were kept, the next upload would wait for good.
  EXPECT_EQ(core().upload_permit().available(), 1);

  ASSERT_EQ(portal.uploads.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const DocumentUpload& u = portal.uploads[i];
    // The upload names the copy in the booking folder, not the place the user took the file from.
    EXPECT_EQ(u.path, booking_file_path(core().data_dir(), keys[i]));
    EXPECT_EQ(u.sha256, keys[i]);
    EXPECT_EQ(u.source, "manual");
    EXPECT_EQ(u.detected_at, kNow);
    EXPECT_EQ(u.window_auftrag, std::nullopt);
  }

  const Booking after = trip();
  EXPECT_THAT(after.files, IsEmpty());
  EXPECT_EQ(after.server_id, std::nullopt);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_FALSE(after.sending);
  ASSERT_TRUE(after.last_result.has_value());
  EXPECT_EQ(after.last_result->status, ActivityStatus::Created);
  EXPECT_EQ(after.last_result->message, kClosedMessage);
  EXPECT_EQ(after.last_result->trip, mallorca());
  EXPECT_EQ(after.last_result->draft_id, "draft-9");
  // Once the portal has closed the transfer, the copies are no longer needed and go along with the
  // files.
  EXPECT_THAT(copies(), IsEmpty());
  EXPECT_NE(last_booking_event().find("\"files\":[],\"sending\":false"), std::string::npos) << last_booking_event();
  EXPECT_FALSE(fx.shell.events_named("state-changed").empty());
  EXPECT_EQ(fx.events.count("diagnostics_wanted"), 1u);

  auto store = core().store().lock();
  // The count grows by files, not by trips, and each digest is entered in the seen set.
  EXPECT_EQ(store->settings.stats.sent, 3u);
  EXPECT_EQ(store->settings.last_transfer_at, kNow);
  for (const auto& key : keys) EXPECT_EQ(store->seen_set.count(key), 1u) << key;
}

// Three files are in the trip but the opening says 2. The refused one does not hold up the others,
// and the sent count leaves it out too.
TEST_F(BookingTransferTest, RefusedFilesAreNeitherCountedNorSent) {
  add_file("a.pdf");
  add_file("liste.pdf", State::Refused);
  add_file("c.pdf");
  transfer();
  EXPECT_THAT(portal.calls, ElementsAre("open 2", "upload a.pdf into bk-1", "upload c.pdf into bk-1", "close bk-1"));
  EXPECT_EQ(core().store().lock()->settings.stats.sent, 2u);
}

// With a server id and no ready files, nothing is left to do but close. Both files are counted as
// sent now, although their uploads belong to an earlier run, so the counting happens at the close.
TEST_F(BookingTransferTest, AnOpenTransferIsClosedWithoutANewOpening) {
  add_file("a.pdf", State::Sent);
  add_file("b.pdf", State::Sent);
  set_server_id("bk-7");
  transfer();
  EXPECT_THAT(portal.calls, ElementsAre("close bk-7"));
  EXPECT_THAT(trip().files, IsEmpty());
  EXPECT_EQ(core().store().lock()->settings.stats.sent, 2u);
}

// An answer other than "held" is a verdict on one file, not an error of the transfer: the next
// upload still takes place. The file keeps the portal's message and cannot be overridden.
TEST_F(BookingTransferTest, AFileThePortalDoesNotHoldIsRefusedAndTheOthersGoOn) {
  add_file("a.pdf");
  add_file("b.pdf");
  add_file("c.pdf");
  const std::vector<std::string> keys = shas();
  portal.upload_answers.emplace("b.pdf", upload_answer("duplicate", "Dieses Dokument wurde schon übertragen."));
  // Stops before the close so that the refused file can still be seen.
  portal.close_answer = ApiError::offline();

  transfer();

  const Booking mid = trip();
  ASSERT_EQ(mid.files.size(), 3u);
  EXPECT_EQ(mid.files[0].state, State::Sent);
  EXPECT_EQ(mid.files[1].state, State::Refused);
  EXPECT_EQ(mid.files[1].message, "Dieses Dokument wurde schon übertragen.");
  EXPECT_FALSE(mid.files[1].overridable);
  EXPECT_EQ(mid.files[2].state, State::Sent);

  portal.close_answer = closed_answer("created");
  // The failed close kept the server id and the sent states, so this run only has to close. The
  // refused file leaves with the trip, but it is neither counted nor put into the seen set.
  transfer();
  EXPECT_THAT(trip().files, IsEmpty());
  auto store = core().store().lock();
  EXPECT_EQ(store->settings.stats.sent, 2u);
  EXPECT_EQ(store->seen_set.count(keys[1]), 0u);
}

// ---- what each failure keeps ----

enum class FailAt { Open, SecondUpload, Close };

// What one failure must leave behind. The states are in the order of the files, and online is the
// flag expected afterwards.
struct FailureCase {
  std::string name;
  FailAt at;
  ApiError error;
  std::vector<std::string> calls;
  std::optional<std::string> server_id;
  std::vector<State> states;
  bool online;
};

// An error on opening leaves no server id and all files ready. An error on an upload stops there,
// keeping the id and the files already sent. On closing the answer decides: after a 404 the id is
// dropped and the files become ready again, while a 409 keeps both. In each case the error message
// is stored and the copies stay.
TEST_F(BookingTransferTest, EachFailureKeepsWhatTheNextConfirmationNeeds) {
  const ApiError offline = ApiError::offline();
  const ApiError refused_404 = error_from_status(404, std::string("Diese Übertragung ist unbekannt."));
  const ApiError refused_422 = error_from_status(422, std::string("Die Reise ist unvollständig."));
  const ApiError conflict_409 = error_from_status(409, std::string("Die Übertragung ist noch nicht fertig."));
  const ApiError busy_503 = error_from_status(503, std::nullopt);
  const ApiError unreadable = unreadable_file_error("No such file or directory");

  // The failing upload of b.pdf is in the list because it was made; c.pdf is missing because the
  // transfer stops at the first error.
  const std::vector<std::string> up_to_second = {"open 3", "upload a.pdf into bk-1", "upload b.pdf into bk-1"};
  const std::vector<std::string> up_to_close = {"open 3", "upload a.pdf into bk-1", "upload b.pdf into bk-1",
                                                "upload c.pdf into bk-1", "close bk-1"};
  const std::vector<State> ready(3, State::Ready);
  const std::vector<State> sent(3, State::Sent);
  const std::vector<State> first_sent = {State::Sent, State::Ready, State::Ready};

  const FailureCase cases[] = {
      {"offline on opening", FailAt::Open, offline, {"open 3"}, std::nullopt, ready, false},
      {"422 on opening", FailAt::Open, refused_422, {"open 3"}, std::nullopt, ready, true},
      {"offline on the second upload", FailAt::SecondUpload, offline, up_to_second, "bk-1", first_sent, false},
      // An unreadable copy has status 0, which is no refusal of the portal.
      {"unreadable second copy", FailAt::SecondUpload, unreadable, up_to_second, "bk-1", first_sent, true},
      {"busy portal on the second upload", FailAt::SecondUpload, busy_503, up_to_second, "bk-1", first_sent, true},
      {"404 on closing", FailAt::Close, refused_404, up_to_close, std::nullopt, ready, true},
      {"409 on closing", FailAt::Close, conflict_409, up_to_close, "bk-1", sent, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Empties what the case before left. The scope ends the lock, since add_file takes it again.
      BookingLock held = lock_booking(core());
      *held = Booking{};
    }
    add_file("a.pdf");
    add_file("b.pdf");
    add_file("c.pdf");
    // A new portal also forgets the calls and answers of the case before. It keeps its place in
    // the fixture, so requests() still points to the right object.
    portal = FakePortal{};
    if (c.at == FailAt::Open) portal.open_answer = c.error;
    if (c.at == FailAt::SecondUpload) portal.upload_answers.emplace("b.pdf", c.error);
    if (c.at == FailAt::Close) portal.close_answer = c.error;
    // Starts from the opposite of the expected value, so the check passes only if the transfer
    // itself set the flag.
    core().online().store(!c.online);

    transfer();

    EXPECT_EQ(portal.calls, c.calls);
    const Booking after = trip();
    EXPECT_EQ(after.server_id, c.server_id);
    EXPECT_EQ(states(), c.states);
    EXPECT_EQ(after.error, api_error_message(c.error));
    EXPECT_FALSE(after.sending);
    // The result belongs to a closed transfer; a failed one reports through error alone.
    EXPECT_EQ(after.last_result, std::nullopt);
    EXPECT_EQ(core().online().load(), c.online);
    EXPECT_EQ(core().upload_permit().available(), 1);
    EXPECT_NE(last_booking_event().find("\"sending\":false"), std::string::npos);
    // Kept for the next attempt, across a restart too: the copies, and
    // booking.json with the server id and the file states.
    EXPECT_EQ(copies().size(), 3u);
    // Reading the file back shows that the failure was saved and does not merely stand in memory.
    const Result<Booking> stored = read_json<Booking>(test::read_file(core().data_dir() / kBookingFileName));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->server_id, c.server_id);
    EXPECT_EQ(stored->error, api_error_message(c.error));
    ASSERT_EQ(stored->files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored->files[i].state, c.states[i]) << i;
    // Zero even in the 409 case, where all three files are Sent: they count only once the close
    // has succeeded.
    EXPECT_EQ(core().store().lock()->settings.stats.sent, 0u);
  }
}

TEST_F(BookingTransferTest, AfterAFailedSecondUploadOnlyTheRestGoesIntoTheSameTransfer) {
  add_file("a.pdf");
  add_file("b.pdf");
  add_file("c.pdf");
  portal.upload_answers.emplace("b.pdf", ApiError::offline());
  transfer();
  ASSERT_EQ(trip().server_id, "bk-1");

  portal.calls.clear();
  portal.upload_answers.clear();
  // The portal would now answer an opening with another id. A transfer that wrongly opened again
  // would show up as "open 2" and "into bk-2".
  portal.open_answer = BookingOpened{"bk-2"};
  transfer();

  EXPECT_THAT(portal.calls, ElementsAre("upload b.pdf into bk-1", "upload c.pdf into bk-1", "close bk-1"));
  EXPECT_THAT(trip().files, IsEmpty());
  // Includes a.pdf, which went out in the first run.
  EXPECT_EQ(core().store().lock()->settings.stats.sent, 3u);
}

// Files uploaded into a transfer the portal does not know are of no use, so even those already
// sent are uploaded again under the new id.
TEST_F(BookingTransferTest, AfterARefusedCloseEveryFileGoesIntoANewTransfer) {
  add_file("a.pdf");
  add_file("b.pdf");
  add_file("c.pdf");
  portal.close_answer = error_from_status(404, std::string("Diese Übertragung ist unbekannt."));
  transfer();

  portal.calls.clear();
  portal.open_answer = BookingOpened{"bk-2"};
  portal.close_answer = closed_answer("created");
  transfer();

  EXPECT_THAT(portal.calls, ElementsAre("open 3", "upload a.pdf into bk-2", "upload b.pdf into bk-2",
                                        "upload c.pdf into bk-2", "close bk-2"));
}

// ---- a pairing that is gone ----

TEST_F(BookingTransferTest, ARejectedTokenResetsTheProgramAndEndsTheSending) {
  struct Case {
    std::string rejected_upload;
    std::vector<std::string> calls;
    // A 401 says nothing about the connection; only an answered upload
    // before it does.
    bool online;
  };
  const Case cases[] = {
      {"a.pdf", {"open 2", "upload a.pdf into bk-1"}, false},
      {"b.pdf", {"open 2", "upload a.pdf into bk-1", "upload b.pdf into bk-1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejected_upload);
    // Paired again for each case, because the reset in the case before removed the token.
    fx.pair();
    add_file("a.pdf");
    add_file("b.pdf");
    portal = FakePortal{};
    portal.upload_answers.emplace(c.rejected_upload, error_from_status(401, std::nullopt));
    // Starts at false, so that true can only come from the answered upload of a.pdf in the second
    // case. The answered opening alone does not set it, as the first case shows.
    core().online().store(false);
    // The trip empties as the program's clear_trip does it.
    fx.events.on_clear_trip = [this] {
      // The lock is a temporary and is released before save_booking.
      clear_booking(*lock_booking(core()));
      save_booking(core());
    };
    // The event counter runs on through the cases, so the check is for one more than before.
    const std::size_t cleared_before = fx.events.count("clear_trip");

    transfer();

    EXPECT_EQ(fx.events.count("clear_trip"), cleared_before + 1);
    EXPECT_EQ(portal.calls, c.calls);
    EXPECT_EQ(device_token(core()), std::nullopt);
    EXPECT_FALSE(is_paired(core()));
    const Booking after = trip();
    // clear_booking leaves this flag alone, so the transfer has to end the sending itself after
    // the reset.
    EXPECT_FALSE(after.sending);
    EXPECT_THAT(after.files, IsEmpty());
    EXPECT_EQ(after.server_id, std::nullopt);
    EXPECT_EQ(core().online().load(), c.online);
    EXPECT_EQ(core().upload_permit().available(), 1);
    EXPECT_NE(last_booking_event().find("\"files\":[],\"sending\":false"), std::string::npos) << last_booking_event();
  }
}

TEST_F(BookingTransferTest, WithoutATokenNothingIsSentAndThePageLearnsTheSendingEnded) {
  add_file("a.pdf");
  // Removed after the fixture has paired, as if the pairing were lost between the confirmation and
  // the start of the task.
  set_device_token(core(), std::nullopt);

  transfer();

  EXPECT_THAT(portal.calls, IsEmpty());
  const Booking after = trip();
  EXPECT_FALSE(after.sending);
  EXPECT_EQ(after.files.size(), 1u);
  // No message is stored for a missing token. The page still needs an event, or it would go on
  // showing the trip as sending.
  EXPECT_EQ(after.error, std::nullopt);
  const std::string event = last_booking_event();
  EXPECT_NE(event.find("\"sending\":false"), std::string::npos) << event;
  EXPECT_NE(event.find("a.pdf"), std::string::npos) << event;
  // The trip is not written here.
  EXPECT_FALSE(fs::exists(core().data_dir() / kBookingFileName));
}

// ---- activity, notification, new trips ----

TEST_F(BookingTransferTest, ActivityItemsFollowTheFileResultsOrElseTheSentFiles) {
  struct Case {
    std::string name;
    std::vector<BookingFileResult> results;
    // Top of the activity list first: (file name, status, message).
    std::vector<std::tuple<std::string, ActivityStatus, std::string>> activity;
  };
  // File results keep their order, with a.pdf on top. Without results the items come from the sent
  // files and the last one ends on top, so b.pdf stands before a.pdf. A message of a space, a
  // no-break space and a line break counts as blank, just like an empty one; the status still
  // comes from the file's own result.
  const Case cases[] = {
      {"one item per file result, the first on top",
       {file_result("a.pdf", "attached", "Zur Reise hinzugefügt."),
        file_result("b.pdf", "duplicate", "Dieses Dokument wurde schon übertragen.")},
       {{"a.pdf", ActivityStatus::Attached, "Zur Reise hinzugefügt."},
        {"b.pdf", ActivityStatus::Duplicate, "Dieses Dokument wurde schon übertragen."}}},
      {"a blank result message takes the close answer's",
       {file_result("a.pdf", "attached", " \u00A0\n"), file_result("b.pdf", "attached", "")},
       {{"a.pdf", ActivityStatus::Attached, std::string(kClosedMessage)},
        {"b.pdf", ActivityStatus::Attached, std::string(kClosedMessage)}}},
      {"no results: one per sent file, the last on top, with the close status and message",
       {},
       {{"b.pdf", ActivityStatus::Created, std::string(kClosedMessage)},
        {"a.pdf", ActivityStatus::Created, std::string(kClosedMessage)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = core().store().lock();
      // The list would otherwise grow from case to case and spoil the comparison of sizes.
      store->activity.clear();
    }
    add_file("a.pdf");
    add_file("b.pdf");
    portal.close_answer = closed_answer("created", c.results);

    transfer();

    // A copy, so the store is not locked while the items are compared.
    const auto activity = core().store().lock()->activity;
    ASSERT_EQ(activity.size(), c.activity.size());
    for (std::size_t i = 0; i < activity.size(); ++i) {
      EXPECT_EQ(activity[i].file_name, std::get<0>(c.activity[i])) << i;
      EXPECT_EQ(activity[i].status, std::get<1>(c.activity[i])) << i;
      EXPECT_EQ(activity[i].message, std::get<2>(c.activity[i])) << i;
      EXPECT_EQ(activity[i].trip, mallorca());
      EXPECT_EQ(activity[i].draft_id, "draft-9");
      EXPECT_EQ(activity[i].at, kNow);
    }
    // Items of one transfer share trip, draft and time, so the id is what tells them apart.
    EXPECT_NE(activity[0].id, activity[1].id);
  }
}

TEST_F(BookingTransferTest, ACreatedTripIsAnnouncedAndJoinsTheNewTrips) {
  struct Case {
    std::string name;
    std::string status;
    bool notifications;
    std::vector<std::string> notified;
    bool new_trip;
  };
  // Created gives a notification and a new trip, updated only a notification, attached neither.
  // Switching notifications off silences the message but does not keep the trip from joining the
  // new trips.
  const Case cases[] = {
      {"created", "created", true, {"Neue Reise übernommen: Mallorca · Reisecode K7PX3M"}, true},
      {"created, notifications off", "created", false, {}, true},
      {"updated", "updated", true, {"Reise aktualisiert: Mallorca · Reisecode K7PX3M"}, false},
      {"attached", "attached", true, {}, false},
  };
  // Without the guided setup finished: unlike the upload worker, the
  // transfer does not ask, and does not bring the main window forward.
  core().store().lock()->settings.onboarded = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.shell.clear_events();
    core().new_trips().lock()->clear();
    core().store().lock()->settings.notifications = c.notifications;
    // Only notifications after this point belong to the case; the loop below starts from here.
    const std::size_t notified_before = fx.shell.notifications().size();
    add_file("a.pdf");
    add_file("b.pdf");
    // The files say "attached" while the trip may be "created". The announcement must follow the
    // status of the trip, not that of its files.
    portal.close_answer = closed_answer(c.status, {file_result("a.pdf", "attached", "Zur Reise hinzugefügt."),
                                                   file_result("b.pdf", "attached", "Zur Reise hinzugefügt.")});

    transfer();

    std::vector<std::string> notified;
    const auto all = fx.shell.notifications();
    for (std::size_t i = notified_before; i < all.size(); ++i) notified.push_back(all[i].body);
    EXPECT_EQ(notified, c.notified);

    const auto new_trips = *core().new_trips().lock();
    if (c.new_trip) {
      ASSERT_EQ(new_trips.size(), 1u);
      // The item on top of the activity list, its status made "created".
      EXPECT_EQ(new_trips[0].file_name, "a.pdf");
      EXPECT_EQ(new_trips[0].status, ActivityStatus::Created);
      EXPECT_EQ(new_trips[0].trip, mallorca());
      // The same id as the activity item, so both lists speak of one entry.
      EXPECT_EQ(new_trips[0].id, core().store().lock()->activity.front().id);
      EXPECT_EQ(fx.shell.events_named(kNewTripEvent).size(), 1u);
    } else {
      EXPECT_THAT(new_trips, IsEmpty());
      EXPECT_THAT(fx.shell.events_named(kNewTripEvent), IsEmpty());
    }
    EXPECT_THAT(fx.shell.windows_shown(), IsEmpty());
    EXPECT_EQ(fx.events.count("show_main_window"), 0u);
  }
}

// ---- the upload permit ----

TEST_F(BookingTransferTest, TheTransferWaitsForTheUploadPermit) {
  add_file("a.pdf");
  Result<PermitGuard> worker = core().upload_permit().acquire();  // the queue worker mid-upload
  ASSERT_TRUE(worker.ok());
  lock_booking(core())->sending = true;
  // Needs a thread of its own, since transfer_booking blocks until the permit is free and the
  // release comes from this one.
  std::thread task([&] { transfer_booking(core(), portal.requests()); });
  // Returns once the transfer is waiting for the permit. Without it the empty list below could
  // just mean that the thread had not started yet.
  core().upload_permit().wait_for_waiting(1);
  EXPECT_THAT(portal.calls, IsEmpty());

  worker->release();
  // The list of calls is read only after the thread has ended, so the two do not touch it at the
  // same time.
  task.join();
  EXPECT_THAT(portal.calls, ElementsAre("open 1", "upload a.pdf into bk-1", "close bk-1"));
  EXPECT_EQ(portal.without_permit, 0);
}

// A closed permit cannot be taken, so the transfer gives up before the opening. This is not shown
// as an error: the file stays, the sending ends and the page is told.
TEST_F(BookingTransferTest, AClosedPermitEndsTheTransferWithTheTripKept) {
  add_file("a.pdf");
  core().upload_permit().close();
  transfer();
  EXPECT_THAT(portal.calls, IsEmpty());
  const Booking after = trip();
  EXPECT_FALSE(after.sending);
  EXPECT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_NE(last_booking_event().find("\"sending\":false"), std::string::npos);
}

// ---- confirm_booking ----

class BookingConfirmTest : public BookingTransferTest {
 protected:
  // Stores the task instead of running it, and reports whether it was accepted. The tasks refer to
  // this fixture, so they have to be run within the test.
  Result<BookingView> confirm() {
    return confirm_booking(core(), portal.requests(), [this](std::function<void()> task) {
      started.push_back(std::move(task));
      return accept_tasks;
    });
  }

  std::vector<std::function<void()>> started;
  // Set to false, this plays a pool that takes no more work.
  bool accept_tasks = true;
};

TEST_F(BookingConfirmTest, RefusesWithItsSentenceAndChangesNothing) {
  struct Case {
    std::string name;
    std::vector<State> files;
    bool paired;
    bool sending;
    std::string_view sentence;
  };
  // Each case has just one reason for refusing. The unpaired trip, for instance, has a ready file
  // and is not sending, so the sentence shows which check answered.
  const Case cases[] = {
      {"not paired", {State::Ready}, false, false, kNotPairedSentence},
      {"sending", {State::Ready}, true, true, kBookingSendingSentence},
      {"a file checking", {State::Ready, State::Checking}, true, false, kBookingFilesCheckingSentence},
      {"refused files alone", {State::Refused}, true, false, kBookingNothingToSendSentence},
      {"an empty trip", {}, true, false, kBookingNothingToSendSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      BookingLock held = lock_booking(core());
      *held = Booking{};
      // An old error must survive a refusal; it would be cleared by a confirmation that succeeds.
      held->error = "Keine Verbindung.";
    }
    for (State s : c.files) add_file("x.pdf", s);
    lock_booking(core())->sending = c.sending;
    // Set in each case, as the first one takes the token away.
    set_device_token(core(), c.paired ? std::optional<std::string>("tok-1") : std::nullopt);
    fx.shell.clear_events();
    const Booking before = trip();

    const Result<BookingView> answer = confirm();

    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().sentence, c.sentence);
    // Compares the whole trip, so a flag or message changed before the refusal would be noticed.
    EXPECT_EQ(trip(), before);
    EXPECT_THAT(started, IsEmpty());
    EXPECT_THAT(fx.shell.events_named(kBookingEvent), IsEmpty());
  }
}

// The confirmation clears the old error, marks the trip as sending and tells the page, all before
// the task runs. The portal is not asked until then.
TEST_F(BookingConfirmTest, StartsTheTransferAndAnswersTheTripSending) {
  add_file("a.pdf");
  add_file("b.pdf", State::Refused);
  lock_booking(core())->error = "Keine Verbindung.";

  const Result<BookingView> answer = confirm();

  ASSERT_TRUE(answer.ok()) << answer.error().sentence;
  EXPECT_TRUE(answer->sending);
  EXPECT_EQ(answer->error, std::nullopt);
  EXPECT_EQ(answer->files.size(), 2u);
  EXPECT_NE(last_booking_event().find("\"sending\":true,\"error\":null"), std::string::npos) << last_booking_event();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_THAT(portal.calls, IsEmpty());

  // A second confirmation while the first is on its way.
  const Result<BookingView> again = confirm();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().sentence, kBookingSendingSentence);

  // Runs the stored task by hand. The refused file is in the answer's view, but the opening counts
  // one file.
  started.front()();
  EXPECT_THAT(portal.calls, ElementsAre("open 1", "upload a.pdf into bk-1", "close bk-1"));
  EXPECT_FALSE(trip().sending);
}

// Such a trip is left when the close failed after all uploads, as with a 409. It must not be
// turned away as having nothing to send, because the close is still due.
TEST_F(BookingConfirmTest, ATripOfSentFilesOnlyMayBeConfirmed) {
  add_file("a.pdf", State::Sent);
  set_server_id("bk-3");
  ASSERT_TRUE(confirm().ok());
  ASSERT_EQ(started.size(), 1u);
  started.front()();
  EXPECT_THAT(portal.calls, ElementsAre("close bk-3"));
}

TEST_F(BookingConfirmTest, APoolThatStartsNothingLeavesTheTripAsItWas) {
  add_file("a.pdf");
  lock_booking(core())->error = "Keine Verbindung.";
  accept_tasks = false;

  const Result<BookingView> answer = confirm();

  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().sentence, kShuttingDownSentence);
  const Booking after = trip();
  EXPECT_FALSE(after.sending);
  // The error was put back together with the flag, so the user still sees why the previous attempt
  // failed.
  EXPECT_EQ(after.error, "Keine Verbindung.");
}

// ---- booking_discard ----

class BookingDiscardTest : public BookingTransferTest {
 protected:
  Result<BookingView> discard() {
    // Accepts each task but leaves it waiting, so a test can tell the answer from the request that
    // follows.
    return booking_discard(core(), portal.requests(), [this](std::function<void()> task) {
      started.push_back(std::move(task));
      return true;
    });
  }
  void run_started() {
    // The list is not emptied afterwards; calling this twice would send the requests twice.
    for (auto& task : started) task();
  }

  std::vector<std::function<void()>> started;
};

TEST_F(BookingDiscardTest, AnOpenTransferIsThrownAwayOnThePortalOnce) {
  add_file("a.pdf", State::Sent);
  add_file("b.pdf");
  set_server_id("bk-1");

  // The answer shows the empty trip already, before the request to the portal has run.
  const Result<BookingView> answer = discard();
  run_started();

  ASSERT_TRUE(answer.ok());
  EXPECT_THAT(answer->files, IsEmpty());
  EXPECT_FALSE(answer->sending);
  EXPECT_THAT(portal.calls, ElementsAre("discard bk-1"));
  EXPECT_THAT(portal.tokens, ElementsAre("tok-1"));
  const Booking after = trip();
  EXPECT_THAT(after.files, IsEmpty());
  // The id is gone from the trip, yet the request still carried "bk-1", so the task brings its own
  // copy of it.
  EXPECT_EQ(after.server_id, std::nullopt);
  EXPECT_THAT(copies(), IsEmpty());
}

// The trip and its copies go in both cases; only the request is left out, as it needs an id to
// name the transfer and a token to be accepted.
TEST_F(BookingDiscardTest, NothingIsSentWithoutAServerIdOrAToken) {
  struct Case {
    std::string name;
    std::optional<std::string> server_id;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"no server id", std::nullopt, "tok-1"},
      {"no device token", "bk-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A task left from the case before would make the check for none meaningless.
    started.clear();
    add_file("a.pdf");
    lock_booking(core())->server_id = c.server_id;
    set_device_token(core(), c.token);

    ASSERT_TRUE(discard().ok());

    EXPECT_THAT(started, IsEmpty());
    EXPECT_THAT(trip().files, IsEmpty());
    EXPECT_EQ(trip().server_id, std::nullopt);
    EXPECT_THAT(copies(), IsEmpty());
  }
}

TEST_F(BookingDiscardTest, RefusedWhileSending) {
  add_file("a.pdf");
  set_server_id("bk-1");
  lock_booking(core())->sending = true;
  // Taken after the flag is set, so the comparison also shows that a refused discard does not end
  // the sending.
  const Booking before = trip();

  const Result<BookingView> answer = discard();

  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().sentence, kBookingSendingSentence);
  EXPECT_EQ(trip(), before);
  EXPECT_THAT(started, IsEmpty());
}

TEST_F(BookingDiscardTest, AFailedDeleteIsOnlyLogged) {
  add_file("a.pdf");
  set_server_id("bk-1");
  const ApiError gone = error_from_status(404, std::string("Diese Übertragung ist unbekannt."));
  portal.discard_answer = gone;
  // A 404 is an answer, and the transfer would take it as a sign of being online. Starting from
  // false shows that the discard does not.
  core().online().store(false);
  LogCapture log;

  // The discard succeeds before the request has run, so the later failure has no one to report to
  // but the log.
  ASSERT_TRUE(discard().ok());
  run_started();

  EXPECT_THAT(portal.calls, ElementsAre("discard bk-1"));
  EXPECT_TRUE(log.contains(LogLevel::Info, "booking not thrown away on the server: Diese Übertragung ist unbekannt."));
  EXPECT_FALSE(core().online().load()) << "the discard leaves the online flag alone";
  EXPECT_THAT(trip().files, IsEmpty());
}

}  // namespace
}  // namespace tessaro
