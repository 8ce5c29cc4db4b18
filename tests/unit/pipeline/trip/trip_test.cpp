/*
 * Checks how a trip is turned into JSON and read back, loaded at start, saved, emptied, announced
 * to the page, and kept as document copies on disk. The JSON tests compare whole strings, so key
 * order, spacing and nulls are pinned along with the values. The load and save tests run on a Core
 * whose data folder is a sandbox: booking.json is written first, load_booking puts the trip into
 * the core, the test changes it through lock_booking, and save_booking writes the file, tidies the
 * booking folder and emits the view. The tests let go of the booking lock before they call
 * save_booking. The last tests write copies straight to disk, some in a child process with a file
 * size limit.
 */
#include "pipeline/trip/trip.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/core_events.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// These have the form the load accepts, 64 lower-case hex digits, but are not the digests of the
// bytes stored under them. The load keeps a file whose copy holds just "%PDF-a", so these tests
// rest on the name and presence of a copy, not on its content.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');
const std::string kShaC(64, 'c');

// Parent folders are made first because ofstream does not create them. Binary mode keeps the bytes
// as given, which the later byte-for-byte comparisons rely on.
void write_text(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The error_code overload turns a missing folder into an empty list instead of an exception, so an
// empty result does not prove that the folder exists. Directory order is unspecified, hence the
// sort; expected lists must be in byte order, with ".pending.tmp" before "aaa". Subfolders are
// listed but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file name and source follow from the id: "ready" gives "ready.pdf" from
// "/home/anna/ready.pdf". A test that needs a file without a source has to reset it afterwards.
BookingFile file(std::string id, BookingFileState state, std::optional<std::string> sha = std::nullopt) {
  BookingFile f;
  f.id = std::move(id);
  f.file_name = f.id + ".pdf";
  f.state = state;
  f.sha256 = std::move(sha);
  f.source = "/home/anna/" + f.file_name;
  return f;
}

// One file of each kind the writers treat differently: a ready file with
// everything, a refused one that may be overridden, and a fresh one
// without a source.
Booking sample_trip() {
  Booking trip;
  BookingFile ready;
  ready.id = "f-1";
  ready.file_name = "Voucher Mallorca.pdf";
  ready.state = BookingFileState::Ready;
  ready.sha256 = kShaA;
  ready.source = "/home/anna/Reise/Voucher Mallorca.pdf";
  BookingFile refused;
  refused.id = "f-2";
  refused.file_name = "Scan.pdf";
  refused.state = BookingFileState::Refused;
  refused.message = "In dieser Datei steht kein lesbarer Text.";
  refused.source = "/home/anna/Scan.pdf";
  refused.overridable = true;
  // The state stays at its default here, which the writer puts out as "checking".
  BookingFile fresh;
  fresh.id = "f-3";
  fresh.file_name = "Dokument.pdf";
  trip.files = {ready, refused, fresh};
  trip.server_id = "bk_42";
  return trip;
}

// ---- the writers ----

TEST(BookingJson, FileIsWrittenWithEveryKeyInOrderAndSourceLeftOutWhenAbsent) {
  // Absent values are not all written alike: message, sha256, serverId and error become null,
  // while source loses its whole line, as the third file shows.
  EXPECT_EQ(booking_file_json(sample_trip()), R"({
  "files": [
    {
      "id": "f-1",
      "fileName": "Voucher Mallorca.pdf",
      "state": "ready",
      "message": null,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "source": "/home/anna/Reise/Voucher Mallorca.pdf",
      "overridable": false
    },
    {
      "id": "f-2",
      "fileName": "Scan.pdf",
      "state": "refused",
      "message": "In dieser Datei steht kein lesbarer Text.",
      "sha256": null,
      "source": "/home/anna/Scan.pdf",
      "overridable": true
    },
    {
      "id": "f-3",
      "fileName": "Dokument.pdf",
      "state": "checking",
      "message": null,
      "sha256": null,
      "overridable": false
    }
  ],
  "serverId": "bk_42",
  "error": null
})");
}

TEST(BookingJson, SendingAndLastResultStayOutOfTheFile) {
  Booking trip;
  // Both fields that must stay out are given values, so a writer that let either through would
  // fail the exact comparison below.
  trip.sending = true;
  trip.last_result = BookingResult{ActivityStatus::Created, "Neue Reise angelegt.", std::nullopt, std::nullopt};
  trip.error = "Keine Verbindung zum Portal.";
  EXPECT_EQ(booking_file_json(trip), R"({
  "files": [],
  "serverId": null,
  "error": "Keine Verbindung zum Portal."
})");
}

TEST(BookingJson, ViewIsCompactWithSendingAndWithoutServerId) {
  Booking trip = sample_trip();
  // Keeps just the ready file. The one added next loses its source, so that the compact form is
  // also seen without that key.
  trip.files.resize(1);
  trip.files.push_back(file("f-9", BookingFileState::Checking));
  trip.files.back().source.reset();
  trip.sending = true;
  trip.error = "Keine Verbindung.";
  // The sample trip carries server id "bk_42", and the expected text has no trace of it: the view
  // tells the page about sending instead.
  EXPECT_EQ(booking_view_json(booking_snapshot(trip)),
            R"({"files":[{"id":"f-1","fileName":"Voucher Mallorca.pdf","state":"ready","message":null,)"
            R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("source":"/home/anna/Reise/Voucher Mallorca.pdf","overridable":false},)"
            R"({"id":"f-9","fileName":"f-9.pdf","state":"checking","message":null,"sha256":null,"overridable":false}],)"
            R"("sending":true,"error":"Keine Verbindung."})");
}

TEST(BookingJson, ViewOfAnEmptyTrip) {
  // The bracket put in beforehand must survive, which shows that the writer appends to the string
  // and does not replace it.
  std::string out = "[";
  write_booking_view_json(booking_snapshot(Booking{}), out);
  EXPECT_EQ(out, R"([{"files":[],"sending":false,"error":null})");
}

TEST(BookingJson, InvalidUtf8InASourceBecomesTheReplacementCharacter) {
  Booking trip;
  trip.files.push_back(file("f-1", BookingFileState::Checking));
  // The byte FF cannot occur in UTF-8, and EF BF BD is the encoding of U+FFFD. The dot ends the
  // hex escape in each literal; a letter from a to f in its place would be read as part of the
  // escape.
  trip.files.back().source = "/home/anna/Reise-\xff.pdf";
  EXPECT_NE(booking_view_json(booking_snapshot(trip)).find("Reise-\xEF\xBF\xBD.pdf"), std::string::npos);
  EXPECT_NE(booking_file_json(trip).find("Reise-\xEF\xBF\xBD.pdf"), std::string::npos);
}

// ---- the reader ----

TEST(BookingJson, WrittenFileReadsBackAsTheStoredPart) {
  const Booking trip = sample_trip();
  auto read = read_json<Booking>(booking_file_json(trip));
  ASSERT_TRUE(read.ok()) << read.error().detail;
  // Equality of the whole trip holds because the sample leaves sending and last_result at their
  // defaults, the values a trip has after reading.
  EXPECT_EQ(read.value(), trip);
}

// One input for the reader; parses tells whether it must be accepted, and name labels a failure.
struct ReadCase {
  const char* name;
  const char* text;
  bool parses;
};

// An id, file name and state are required, and the state must be a known word. The server id and
// error may be missing or null, but overridable may only be missing. In array form the values
// stand for id, file name, state, message and sha256 in that order, and the tail may be left off.
// The digest "abc" passes here, since its form is a matter for load_booking, not for the reader.
TEST(BookingJson, ReadingRules) {
  const ReadCase cases[] = {
      {"empty object", "{}", true},
      {"null server id and error", R"({"files":[],"serverId":null,"error":null})", true},
      {"unknown keys", R"({"files":[],"sending":true,"extra":{"a":1}})", true},
      {"file without optional keys", R"({"files":[{"id":"a","fileName":"a.pdf","state":"refused"}]})", true},
      {"file in array form", R"({"files":[["a","a.pdf","sent",null,"abc"]]})", true},
      {"unknown state", R"({"files":[{"id":"a","fileName":"a.pdf","state":"held"}]})", false},
      {"missing id", R"({"files":[{"fileName":"a.pdf","state":"ready"}]})", false},
      {"missing state", R"({"files":[{"id":"a","fileName":"a.pdf"}]})", false},
      {"null file name", R"({"files":[{"id":"a","fileName":null,"state":"ready"}]})", false},
      {"duplicate key", R"({"files":[],"error":"x","error":"y"})", false},
      {"null overridable", R"({"files":[{"id":"a","fileName":"a.pdf","state":"ready","overridable":null}]})", false},
      {"files not a list", R"({"files":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json<Booking>(c.text);
    // The error is asked for only when the read failed; a case that parses against expectation has
    // none to show.
    EXPECT_EQ(read.ok(), c.parses) << (read.ok() ? "" : read.error().detail);
  }
}

TEST(BookingJson, MissingKeysTakeTheirDefaults) {
  auto read = read_json<Booking>(R"({"files":[{"id":"a","fileName":"a.pdf","state":"refused"}]})");
  ASSERT_TRUE(read.ok());
  // Has to be an ASSERT: the next line takes the first element, which an empty list does not have.
  ASSERT_EQ(read->files.size(), 1u);
  const BookingFile& f = read->files[0];
  EXPECT_EQ(f.state, BookingFileState::Refused);
  EXPECT_FALSE(f.overridable);
  // One check covers three optionals, as the expression is true as soon as one of them holds a
  // value.
  EXPECT_FALSE(f.message || f.sha256 || f.source);
  EXPECT_FALSE(read->server_id || read->error);
}

// ---- loading at start ----

class BookingLoad : public ::testing::Test {
 protected:
  fs::path data() const { return fx_.sandbox.path(); }
  fs::path booking_json() const { return data() / "booking.json"; }
  // Loads on each call, so a test must have put booking.json and the copies in place before it
  // calls this.
  Core& loaded() {
    Core& core = fx_.core();
    load_booking(core);
    return core;
  }

  // GoogleTest builds a new fixture object for each test, so the sandbox and core are not shared
  // between tests.
  test::CoreFixture fx_;
};

// Of five stored files two survive. The ready one has its copy, and the refused one needs none.
// The checking one goes because of its state, the sent one because its copy is missing, and the
// last because a ready file without a digest has no copy to send.
TEST_F(BookingLoad, PrunesWhatCannotGoOnAfterARestart) {
  Booking stored;
  stored.files = {
      file("checking", BookingFileState::Checking, kShaA),
      file("ready", BookingFileState::Ready, kShaA),
      file("refused", BookingFileState::Refused),
      file("sent", BookingFileState::Sent, kShaB),  // its copy is gone
      file("ready-without-sha", BookingFileState::Ready),
  };
  stored.server_id = "bk_7";
  stored.error = "Keine Verbindung.";
  const std::string text = booking_file_json(stored);
  write_text(booking_json(), text);
  // The checking file names this same digest, so it is dropped although its copy exists.
  write_text(booking_file_path(data(), kShaA), "%PDF-a");

  Core& core = loaded();
  BookingLock trip = lock_booking(core);
  std::vector<std::string> ids;
  for (const auto& f : trip->files) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ready", "refused"}));
  EXPECT_EQ(trip->server_id, "bk_7");
  EXPECT_EQ(trip->error, "Keine Verbindung.");
  EXPECT_FALSE(trip->sending);
  EXPECT_FALSE(trip->last_result);
  // Not written back until the first change.
  EXPECT_EQ(test::read_file(booking_json()), text);
}

// Each case stores a harmless refused file and then the one under test, and looks at what the load
// kept, what it logged and whether the outside document is untouched.
TEST_F(BookingLoad, AStoredNameThatCouldLeadElsewhereIsDroppedAndNeverFollowed) {
  // Reached by the absolute digest below.
  write_text(data() / "elsewhere" / "Brief.pdf", "%PDF-not-ours");
  const auto ready = BookingFileState::Ready;
  struct Case {
    const char* name;
    BookingFileState state;             // of the second file
    std::optional<std::string> sha256;  // of the second file
    std::optional<std::string> server_id;
    bool file_kept;
    bool server_id_kept;
  };
  // Joined to the booking folder and given ".pdf", "../elsewhere/Brief" would name
  // elsewhere/Brief.pdf, and an absolute digest would replace the folder altogether when joined as
  // a path. Those documents do exist, so checking merely that a copy is there would let the
  // entries through. The sent and refused cases show that the form is checked in those states too.
  const Case cases[] = {
      {"both as this program writes them", ready, kShaA, "bk_7", true, true},
      {"a digest that leads out of the folder", ready, "../elsewhere/Brief", "bk_7", false, true},
      {"an absolute digest", ready, (data() / "elsewhere" / "Brief").string(), "bk_7", false, true},
      {"a sent file's digest that leads out", BookingFileState::Sent, "../elsewhere/Brief", "bk_7", false, true},
      {"a refused file's digest that leads out", BookingFileState::Refused, "../elsewhere/Brief", "bk_7", false, true},
      {"an upper-case digest", ready, std::string(64, 'A'), "bk_7", false, true},
      {"a digest one digit short", ready, kShaA.substr(1), "bk_7", false, true},
      {"a server id that is a path", ready, kShaA, "../admin/bk_7", true, false},
      {"a server id with a query", ready, kShaA, "bk_7?all=1", true, false},
      {"an empty server id", ready, kShaA, "", true, false},
      {"no server id", ready, kShaA, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    // The files the digests would reach if joined in unchecked.
    test::CoreFixture fx;
    write_text(fx.sandbox.path() / "elsewhere" / "Brief.pdf", "%PDF-not-ours");
    write_text(booking_file_path(fx.sandbox.path(), kShaA), "%PDF-a");
    Booking stored;
    // The first file must stay in each case, so one bad digest does not cost the rest of the trip.
    // It also makes the tested file number 2, the number the log line carries.
    stored.files = {file("first", BookingFileState::Refused), file("second", c.state, c.sha256)};
    stored.server_id = c.server_id;
    write_text(fx.sandbox.path() / "booking.json", booking_file_json(stored));
    // Capturing must begin before the load, which is what writes the warnings.
    LogCapture logs;

    load_booking(fx.core());

    const Booking trip = *lock_booking(fx.core());
    std::vector<std::string> ids;
    for (const auto& f : trip.files) ids.push_back(f.id);
    const std::vector<std::string> expected =
        c.file_kept ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{"first"};
    EXPECT_EQ(ids, expected) << c.name;
    // With no server id stored, both sides are nullopt and no warning is expected. An empty one is
    // different: it is dropped with a warning.
    EXPECT_EQ(trip.server_id, c.server_id_kept ? c.server_id : std::nullopt) << c.name;
    // Compared with the negated flag, so a warning about a file that was kept fails the test as
    // well.
    EXPECT_EQ(logs.contains(LogLevel::Warn, "booking.json: file 2 dropped, its sha256 is not a document key"),
              !c.file_kept)
        << c.name;
    EXPECT_EQ(logs.contains(LogLevel::Warn, "booking.json: serverId dropped, it is not a portal identifier"),
              !c.server_id_kept)
        << c.name;
    EXPECT_EQ(test::read_file(fx.sandbox.path() / "elsewhere" / "Brief.pdf"), "%PDF-not-ours") << c.name;
  }
  EXPECT_EQ(test::read_file(data() / "elsewhere" / "Brief.pdf"), "%PDF-not-ours");
}

TEST_F(BookingLoad, MissingFileGivesAnEmptyTripSilently) {
  // A missing file is no error: the log has to stay empty, not merely free of warnings.
  LogCapture logs;
  Core& core = loaded();
  EXPECT_EQ(*lock_booking(core), Booking{});
  EXPECT_TRUE(logs.entries().empty());
}

TEST_F(BookingLoad, UnparsableFileIsSetAsideAndTheTripStartsEmpty) {
  // The state "uploading" is not one the reader knows, so the whole file fails to parse, not just
  // this entry.
  write_text(booking_json(), R"({"files":[{"id":"a","fileName":"a.pdf","state":"uploading"}]})");
  LogCapture logs;
  Core& core = loaded();
  EXPECT_EQ(*lock_booking(core), Booking{});
  EXPECT_FALSE(fs::exists(booking_json()));
  // The old text survives under another name, which leaves booking.json free for the next save.
  EXPECT_TRUE(fs::exists(data() / "booking.json.bad"));
  EXPECT_TRUE(logs.contains(LogLevel::Warn, "booking.json unreadable ("));
}

TEST_F(BookingLoad, PutsTheStoredTripIntoTheSlotOfTheCore) {
  write_text(booking_json(), R"({"files":[],"serverId":null,"error":"Die Übertragung hat nicht geklappt."})");
  Core& core = loaded();
  EXPECT_EQ(lock_booking(core)->error, "Die Übertragung hat nicht geklappt.");
}

// ---- saving and tidying ----

class BookingSave : public BookingLoad {
 protected:
  // No booking.json exists yet, so the trip starts empty. The pointer stays valid for the whole
  // test because the core belongs to the fixture.
  void SetUp() override { core_ = &loaded(); }
  fs::path folder() const { return data() / "booking"; }
  // Replaces the files and nothing else. The lock is a temporary that ends with the statement, so
  // save_booking can follow at once.
  void set_files(std::vector<BookingFile> files) { lock_booking(*core_)->files = std::move(files); }

  Core* core_ = nullptr;
};

TEST_F(BookingSave, WritesTheFileAndSendsTheView) {
  {
    // The inner scope ends the lock before save_booking runs.
    BookingLock trip = lock_booking(*core_);
    *trip = sample_trip();
    trip->sending = true;
  }
  // Drops whatever was emitted so far, so that the single event counted below comes from the save.
  fx_.shell.clear_events();
  save_booking(*core_);

  Booking stored = sample_trip();
  // The file text is the same with or without this flag, but the view shows it. Both comparisons
  // can therefore use one trip.
  stored.sending = true;
  EXPECT_EQ(test::read_file(booking_json()), booking_file_json(stored));
  const auto events = fx_.shell.events_named("booking");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].window);
  EXPECT_EQ(events[0].payload, booking_view_json(booking_snapshot(stored)));
}

// Six entries lie in the folder and three remain: the copies of the ready and the sent file, and
// the subfolder. The stale copy, the name with the other ending and the temporary file are
// removed.
TEST_F(BookingSave, TidyingKeepsOnlyTheCopiesOfTheTripsFiles) {
  set_files({file("r", BookingFileState::Ready, kShaA), file("s", BookingFileState::Sent, kShaB),
             file("x", BookingFileState::Refused)});
  write_text(booking_file_path(data(), kShaA), "a");
  write_text(booking_file_path(data(), kShaB), "b");
  write_text(booking_file_path(data(), kShaC), "c");  // of a file removed earlier
  write_text(folder() / (kShaA + ".PDF"), "a");       // names compare case-sensitively
  write_text(folder() / ".half-written.tmp", "a");
  fs::create_directories(folder() / "sub");
  // Tidying leaves folders standing. The final comparison sees only the name "sub", not what is
  // inside it.
  write_text(folder() / "sub" / "inside.pdf", "x");

  save_booking(*core_);

  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{kShaA + ".pdf", kShaB + ".pdf", "sub"}));
}

// One file in the checking state holds back the whole clean-up, temporary files included. Once it
// has left that state, the next save removes what no file of the trip names.
TEST_F(BookingSave, TidyingWaitsWhileAFileIsChecked) {
  set_files({file("r", BookingFileState::Ready, kShaA), file("c", BookingFileState::Checking)});
  write_text(booking_file_path(data(), kShaA), "a");
  write_text(booking_file_path(data(), kShaC), "c");  // the check may be writing this one
  write_text(folder() / ".pending.tmp", "c");

  save_booking(*core_);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{".pending.tmp", kShaA + ".pdf", kShaC + ".pdf"}));

  {
    BookingLock trip = lock_booking(*core_);
    trip->files[1].state = BookingFileState::Refused;
  }
  save_booking(*core_);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{kShaA + ".pdf"}));
}

// A failed write must not stop the save half-way: it is logged, the page still gets its event, and
// the trip in memory keeps its file.
TEST_F(BookingSave, AFailedWriteIsLoggedAndTheViewStillGoesOut) {
  set_files({file("r", BookingFileState::Refused)});
  fs::create_directories(data() / "booking.json.tmp");  // where the write must go first
  fx_.shell.clear_events();
  LogCapture logs;

  save_booking(*core_);

  EXPECT_TRUE(logs.contains(LogLevel::Error, "could not write booking.json: "));
  EXPECT_EQ(fx_.shell.events_named("booking").size(), 1u);
  EXPECT_EQ(lock_booking(*core_)->files.size(), 1u);
}

TEST_F(BookingSave, RefreshesTheDockWithNoBookingLockHeld) {
  bool lock_was_held = false;
  // The handler runs inside save_booking and only records what it saw. It holds a reference to a
  // local variable, so it is taken out again before the test ends.
  fx_.events.on_refresh_dock = [&lock_was_held](bool) {
    if (booking_lock_held_here()) lock_was_held = true;
  };
  set_files({file("r", BookingFileState::Ready, kShaA)});
  save_booking(*core_);
  set_files({file("r", BookingFileState::Ready, kShaA), file("x", BookingFileState::Refused)});
  save_booking(*core_);
  fx_.events.on_refresh_dock = {};

  // The first save has a ready file alone and refreshes with false; the second has a refused file
  // beside it and refreshes with true.
  EXPECT_EQ(fx_.events.dock_refreshes(), (std::vector<bool>{false, true}));
  EXPECT_FALSE(lock_was_held);
}

// What clear_booking empties is exactly what booking.json stores: files, server id and error. It
// works on the trip itself and takes no lock, so the test can call it while holding one.
TEST_F(BookingSave, ClearingLeavesSendingAndTheLastResult) {
  BookingLock trip = lock_booking(*core_);
  *trip = sample_trip();
  trip->error = "Keine Verbindung.";
  trip->sending = true;
  trip->last_result = BookingResult{ActivityStatus::Updated, "Reise aktualisiert.", std::nullopt, "d-1"};
  clear_booking(*trip);
  EXPECT_TRUE(trip->files.empty());
  EXPECT_FALSE(trip->server_id || trip->error);
  EXPECT_TRUE(trip->sending);
  ASSERT_TRUE(trip->last_result);
  EXPECT_EQ(trip->last_result->draft_id, "d-1");
}

TEST_F(BookingSave, ResetToSetupEmptiesTheTripAndItsFolder) {
  set_files({file("r", BookingFileState::Ready, kShaA), file("x", BookingFileState::Refused)});
  lock_booking(*core_)->server_id = "bk_1";
  write_text(booking_file_path(data(), kShaA), "a");
  fx_.shell.clear_events();
  // The trip empties as the program's clear_trip does it.
  fx_.events.on_clear_trip = [this] {
    // The lock ends with this statement, before save_booking starts.
    clear_booking(*lock_booking(*core_));
    save_booking(*core_);
  };

  reset_to_setup(*core_);

  // The reset reaches the trip through this event. The handler above clears and saves once, which
  // accounts for the single booking event further down.
  EXPECT_EQ(fx_.events.count("clear_trip"), 1u);
  EXPECT_EQ(*lock_booking(*core_), Booking{});
  EXPECT_EQ(test::read_file(booking_json()), booking_file_json(Booking{}));
  // The copy goes because the save tidies the folder against a trip that no longer names it.
  EXPECT_TRUE(names_in(folder()).empty());
  const auto events = fx_.shell.events_named("booking");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"files":[],"sending":false,"error":null})");
}

// ---- "show-booking" ----

TEST(ShowBooking, NullWhenEverythingWasAdded) {
  HeadlessShell shell;
  LogCapture logs;
  // No refusal gives the JSON word null as payload, not an empty string, and writes no log line.
  emit_show_booking(shell, std::nullopt);
  const auto events = shell.events_named("show-booking");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].window);
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_TRUE(logs.entries().empty());
}

TEST(ShowBooking, CarriesTheRefusalAsAJsonStringAfterTheLogLine) {
  HeadlessShell shell;
  LogCapture logs;
  emit_show_booking(shell, std::string("Eine Reise nimmt höchstens 30 Dateien auf. \"</script>\""));
  const auto events = shell.events_named("show-booking");
  ASSERT_EQ(events.size(), 1u);
  // The quotation marks inside the sentence are escaped, while the tag and the umlauts pass
  // through unchanged.
  EXPECT_EQ(events[0].payload, R"("Eine Reise nimmt höchstens 30 Dateien auf. \"</script>\"")");
  EXPECT_TRUE(logs.contains(LogLevel::Info, "files not added: Eine Reise nimmt"));
}

// ---- the copy in the booking folder ----

TEST(BookingCopy, IsWrittenWholeUnderItsDigestWithNothingElseLeft) {
  test::Sandbox sandbox;
  const std::string bytes(100'000, 'p');
  ASSERT_TRUE(write_booking_copy(sandbox.path(), kShaA, bytes).ok());
  EXPECT_EQ(test::read_file(booking_file_path(sandbox.path(), kShaA)), bytes);
  // The exact list shows more than that the copy exists: a leftover temporary file would appear
  // here.
  EXPECT_EQ(names_in(sandbox.path() / "booking"), (std::vector<std::string>{kShaA + ".pdf"}));
}

TEST(BookingCopy, FailsWhenTheFolderCannotBeMade) {
  test::Sandbox sandbox;
  // A regular file holds the name, so the folder cannot be created. This must come back as an
  // error result.
  write_text(sandbox.path() / "booking", "a file where the folder belongs");
  EXPECT_FALSE(write_booking_copy(sandbox.path(), kShaA, "x").ok());
}

// Writes the copy in a child process whose files may not grow beyond 4 KiB,
// so the write fails part-way, as on a full disk. True when it failed.
bool copy_fails_part_way(const fs::path& data_dir, const std::string& sha, const std::string& bytes) {
  // A child takes the limit, because a lowered hard limit could not be raised again for the tests
  // that follow. With SIGXFSZ ignored, a write past the limit returns an error instead of killing
  // the process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Leaves without running exit handlers or flushing stream buffers inherited from the parent.
    // The code is turned round: 0 means the write failed as wanted, 1 that it went through.
    _exit(write_booking_copy(data_dir, sha, bytes).ok() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal does not count as a failed write; it has to exit by itself with code
  // 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BookingCopy, AFailingWriteLeavesNoFileUnderTheDigestName) {
  test::Sandbox sandbox;
  // Made beforehand, so that the empty list at the end speaks of a folder that was there from the
  // start.
  fs::create_directories(sandbox.path() / "booking");
  // 64 KiB is sixteen times the child's limit of 4096 bytes, so the write cannot fit.
  const std::string bytes(64 * 1024, 'p');

  ASSERT_TRUE(copy_fails_part_way(sandbox.path(), kShaA, bytes));

  EXPECT_FALSE(fs::exists(booking_file_path(sandbox.path(), kShaA)));
  EXPECT_TRUE(names_in(sandbox.path() / "booking").empty()) << "the temporary file was left behind";
}

TEST(BookingCopy, AFailingWriteLeavesAnEarlierCopyWhole) {
  test::Sandbox sandbox;
  const std::string bytes(64 * 1024, 'p');
  // Written in the test's own process, where the limit does not apply. Had the second attempt
  // written directly to the final name, it would have damaged this copy.
  ASSERT_TRUE(write_booking_copy(sandbox.path(), kShaA, bytes).ok());

  ASSERT_TRUE(copy_fails_part_way(sandbox.path(), kShaA, bytes));

  EXPECT_EQ(test::read_file(booking_file_path(sandbox.path(), kShaA)), bytes);
  EXPECT_EQ(names_in(sandbox.path() / "booking"), (std::vector<std::string>{kShaA + ".pdf"}));
}

}  // namespace
}  // namespace tessaro
