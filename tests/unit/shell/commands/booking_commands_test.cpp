/*
 * Runs the booking commands by name through a command table against a fixture core and checks what
 * each call leaves behind. A test usually seeds the trip directly through lock_booking, makes the
 * call with JSON arguments, then compares the reply, the trip, the booking file in the sandbox and
 * the events and dialog starts the fixture's shell recorded. The fixture pairs the core, loads the
 * booking and registers the commands before each test, so a test that needs an unpaired computer
 * drops the device token itself.
 */
#include "shell/commands/booking_commands.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "pipeline/trip/trip.hpp"
#include "runtime/uuid.hpp"
#include "shell/commands/commands.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"
#include "support/file_times.hpp"
#include "support/folder_source.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using State = BookingFileState;

BookingFile file(State state, std::string name = "Voucher.pdf", bool overridable = false,
                 std::optional<std::string> source = "/nowhere/Voucher.pdf") {
  // A fresh id per call keeps seeded files apart, so an id names one file unless a test overwrites
  // it. Only a refused file carries a message, which gives the take-anyway test something to see
  // disappear.
  BookingFile f;
  f.id = new_uuid_v4();
  f.file_name = std::move(name);
  f.state = state;
  f.overridable = overridable;
  f.source = std::move(source);
  if (state == State::Refused) f.message = "Diese Datei sieht nicht nach einer Reiseunterlage aus.";
  return f;
}

class BookingCommands : public ::testing::Test {
 public:
  void SetUp() override {
    // Pairing comes first because an unpaired core refuses booking_add, booking_pick and
    // booking_confirm, whatever the trip holds.
    fx.pair();
    load_booking(core());
    register_booking_commands(table);
  }

  Core& core() { return fx.core(); }
  CommandOutcome call(std::string_view name, std::string_view args = "{}") {
    return test::CommandCaller(core(), table).call(name, args);
  }
  // Returns a copy. The handle from lock_booking is a temporary that ends with the statement, so
  // the result can be kept and compared after later commands have changed the trip.
  Booking trip() { return *lock_booking(core()); }
  std::string add_file(BookingFile f) {
    // The id is copied before the move, since f.id can't be relied on afterwards. The file goes
    // straight into the trip, past the commands and their checks, which is how tests build states
    // such as 29 files or two files with one id.
    std::string id = f.id;
    lock_booking(core())->files.push_back(std::move(f));
    return id;
  }
  // Tells only whether a booking file exists by now, not how often it was written. A test that
  // expects false therefore covers every step since its start.
  bool saved() const { return fs::exists(fx.sandbox.path() / kBookingFileName); }

  test::CoreFixture fx;
  CommandTable table;
};

TEST_F(BookingCommands, RefusesWithItsSentenceAndChangesNothing) {
  const std::string kSending = "Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.";
  const auto unpaired = [](BookingCommands& t) { set_device_token(t.core(), std::nullopt); };
  // The refused file is overridable and has a source, so taking it anyway fails here only because
  // of the sending flag. It also shows that booking_confirm looks at sending first: a trip of
  // refused files alone would get another sentence.
  const auto sending = [](BookingCommands& t) {
    t.add_file(file(State::Refused, "Scan.pdf", true));
    lock_booking(t.core())->sending = true;
  };
  struct Case {
    std::string name;
    std::function<void(BookingCommands&)> setup;
    std::string command;
    std::string args;  // "{id}" stands for the id of the file the setup added last
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"unpaired add", unpaired, "booking_add", R"({"paths":["/a.pdf"]})",
       "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden."},
      {"unpaired pick", unpaired, "booking_pick", "{}",
       "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden."},
      {"unpaired confirm",
       [](BookingCommands& t) {
         // With a ready file in the trip the missing token is the only thing in the way. An empty
         // trip would have a second reason to be refused.
         t.add_file(file(State::Ready));
         set_device_token(t.core(), std::nullopt);
       },
       "booking_confirm", "{}", "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden."},
      {"sending add", sending, "booking_add", R"({"paths":[]})", kSending},
      {"sending remove", sending, "booking_remove", R"({"id":"{id}"})", kSending},
      {"sending take anyway", sending, "booking_take_anyway", R"({"id":"{id}"})", kSending},
      {"sending discard", sending, "booking_discard", "{}", kSending},
      {"sending confirm", sending, "booking_confirm", "{}", kSending},
      {"31 files",
       [](BookingCommands& t) {
         // 28 files in the trip plus 3 paths make 31, one over the limit of 30. The comparison
         // with the earlier trip below shows that the two that would still fit are not added
         // either.
         for (int i = 0; i < 28; ++i) t.add_file(file(State::Ready));
       },
       "booking_add", R"({"paths":["/a.pdf","/b.pdf","/c.pdf"]})", "Eine Reise nimmt höchstens 30 Dateien auf."},
      {"take a ready file", [](BookingCommands& t) { t.add_file(file(State::Ready)); }, "booking_take_anyway",
       R"({"id":"{id}"})", "Diese Datei kann nicht mitgenommen werden."},
      {"take a file refused for good", [](BookingCommands& t) { t.add_file(file(State::Refused, "Lohn.pdf", false)); },
       "booking_take_anyway", R"({"id":"{id}"})", "Diese Datei kann nicht mitgenommen werden."},
      {"take an unknown id", [](BookingCommands& t) { t.add_file(file(State::Refused, "Scan.pdf", true)); },
       "booking_take_anyway", R"({"id":"nicht-da"})", "Diese Datei kann nicht mitgenommen werden."},
      {"take a file without source",
       [](BookingCommands& t) { t.add_file(file(State::Refused, "Scan.pdf", true, std::nullopt)); },
       "booking_take_anyway", R"({"id":"{id}"})", "Die Datei wurde nicht gefunden."},
      {"confirm while checking",
       [](BookingCommands& t) {
         // The ready file alone would give the trip something to confirm, so the refusal can only
         // come from the file still being checked.
         t.add_file(file(State::Ready));
         t.add_file(file(State::Checking));
       },
       "booking_confirm", "{}", "Bitte warten Sie, bis alle Dateien geprüft sind."},
      {"confirm refused files only", [](BookingCommands& t) { t.add_file(file(State::Refused, "Scan.pdf", true)); },
       "booking_confirm", "{}", "Bitte ziehen Sie zuerst die Unterlagen der Reise hierher."},
      {"confirm an empty trip", [](BookingCommands&) {}, "booking_confirm", "{}",
       "Bitte ziehen Sie zuerst die Unterlagen der Reise hierher."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the trip, the sending flag and the pairing are put back
    // before each setup. Otherwise the rows after a sending or unpaired one would be refused for
    // the wrong reason.
    clear_booking(*lock_booking(core()));
    lock_booking(core())->sending = false;
    fx.pair();
    c.setup(*this);
    // Taken after the setup and before the call, so the comparison below covers the command alone.
    const Booking before = trip();
    std::string args = c.args;
    // Replaces the four characters of the placeholder with the last file's id. A row that uses it
    // needs a setup that adds a file, because back() on an empty list is undefined. The row with
    // an unknown id has no placeholder and goes through as written.
    if (const auto at = args.find("{id}"); at != std::string::npos) args.replace(at, 4, before.files.back().id);
    fx.shell.clear_events();

    const CommandOutcome outcome = call(c.command, args);
    EXPECT_TRUE(outcome.refused());
    EXPECT_EQ(outcome.text(), c.sentence);
    EXPECT_EQ(trip(), before);
    EXPECT_FALSE(saved());
    EXPECT_TRUE(fx.shell.events_named("booking").empty());
    // Dialog starts pile up over the rows, as clear_events leaves them alone. A dialog opened by
    // one row would fail the later rows too.
    EXPECT_TRUE(fx.shell.file_dialog_starts().empty()) << "a refused call opened the dialog";
  }
}

TEST_F(BookingCommands, GetBookingRepliesTheViewAndSavesNothing) {
  add_file(file(State::Ready, "Voucher.pdf"));
  lock_booking(core())->error = "Keine Verbindung.";
  const CommandOutcome outcome = call("get_booking");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  // The expected text is built from the core after the call, so the error is also checked against
  // its literal below. Unlike add and remove, reading the view leaves the error in place.
  EXPECT_EQ(outcome.text(), booking_view_json(booking_view(core())));
  EXPECT_EQ(Json::parse(outcome.text()).at("error"), "Keine Verbindung.");
  EXPECT_FALSE(saved());
  EXPECT_TRUE(fx.shell.events().empty());
}

TEST_F(BookingCommands, AddingNoPathsOnlyClearsTheErrorAndSaves) {
  add_file(file(State::Ready));
  lock_booking(core())->error = "Keine Verbindung.";
  const CommandOutcome outcome = call("booking_add", R"({"paths":[]})");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  const Json view = Json::parse(outcome.text());
  EXPECT_TRUE(view.at("error").is_null());
  EXPECT_EQ(view.at("files").size(), 1u);
  EXPECT_TRUE(saved());
  // One call gives one event, even though no file was added.
  EXPECT_EQ(fx.shell.events_named("booking").size(), 1u);
}

TEST_F(BookingCommands, RemoveTakesEveryFileWithTheIdAndAnUnknownIdOnlyClearsTheError) {
  const std::string kept = add_file(file(State::Ready, "Hotel.pdf"));
  // The same file is added twice under one id. With the kept file that makes three, and a single
  // remove must leave one.
  BookingFile twin = file(State::Refused, "Scan.pdf", true);
  twin.id = "doppelt";
  add_file(twin);
  add_file(twin);
  lock_booking(core())->error = "Keine Verbindung.";

  CommandOutcome outcome = call("booking_remove", R"({"id":"doppelt"})");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  ASSERT_EQ(trip().files.size(), 1u);
  EXPECT_EQ(trip().files[0].id, kept);

  // Set again so that the second call has an error of its own to clear, although its id matches no
  // file.
  lock_booking(core())->error = "Keine Verbindung.";
  outcome = call("booking_remove", R"({"id":"gibt-es-nicht"})");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  EXPECT_TRUE(Json::parse(outcome.text()).at("error").is_null());
  EXPECT_EQ(trip().files.size(), 1u);
  // One event for each of the two calls, including the one that removed nothing.
  EXPECT_EQ(fx.shell.events_named("booking").size(), 2u);
}

TEST_F(BookingCommands, TakeAnywayPutsTheFileBackToCheckingWithoutMessage) {
  // The new check is held at its first read until the reply is in.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the callback and waited on by more than one read, which a
  // plain future does not allow.
  std::shared_future<void> released = release->get_future().share();
  BookingCommandOptions options;
  // Once released, it answers like a failed open: -1 with errno set. The check then ends without
  // reading the file.
  options.intake.open_for_reading = [released](const fs::path&, int) {
    released.wait();
    errno = EACCES;
    return -1;
  };
  // A second table, because the one in the fixture was registered without the held read.
  CommandTable held;
  register_booking_commands(held, options);
  const fs::path scan = fx.sandbox.file("in/Scan.pdf", "%PDF-1.7\n");
  const std::string id = add_file(file(State::Refused, "Scan.pdf", true, scan.string()));
  lock_booking(core())->error = "Keine Verbindung.";

  const CommandOutcome outcome =
      test::CommandCaller(core(), held).call("booking_take_anyway", R"({"id":")" + id + R"("})");
  // Released only after the reply, so the state in it can't have moved past checking. It also
  // stands before the first ASSERT, which would leave the test early.
  release->set_value();
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  const Json view = Json::parse(outcome.text());
  EXPECT_TRUE(view.at("error").is_null());
  ASSERT_EQ(view.at("files").size(), 1u);
  EXPECT_EQ(view["files"][0].at("id"), id);
  EXPECT_EQ(view["files"][0].at("state"), "checking");
  EXPECT_TRUE(view["files"][0].at("message").is_null());
  EXPECT_TRUE(saved());
}

TEST_F(BookingCommands, ADialogOpensInTheFolderOfTheNewestRecentDocument) {
  const fs::path folder = fx.sandbox.path() / "jack";
  const fs::path older = fx.sandbox.file("old/Hotel.pdf", "%PDF-1.7\n");
  const fs::path newest = fx.sandbox.file("jack/Rechnung.pdf", "%PDF-1.7\n");
  // Both files are written moments apart, so their ages are set by hand: 60 seconds and 1 second
  // before the fixture's clock. The older folder is listed first below, so taking simply the first
  // source would fail.
  ASSERT_TRUE(test::set_modified_ms(older, fx.clock.wall_millis() - 60'000));
  ASSERT_TRUE(test::set_modified_ms(newest, fx.clock.wall_millis() - 1'000));
  core().set_sources(test::folder_sources({{older.parent_path(), "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp},
                                           {folder, "myJACK-Zwischenablage", DocumentOrigin::MyjackTemp}}));

  const CommandOutcome outcome = call("booking_pick");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  ASSERT_EQ(fx.shell.file_dialog_starts().size(), 1u);
  EXPECT_EQ(fx.shell.file_dialog_starts()[0], folder.string());
}

TEST_F(BookingCommands, ACancelledDialogRepliesTheTripUnchangedAndSendsNothing) {
  add_file(file(State::Ready));
  const Booking before = trip();
  const CommandOutcome outcome = call("booking_pick");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  // Built from the copy made before the call, so a change to the trip would show up here as well.
  EXPECT_EQ(outcome.text(), booking_view_json(booking_snapshot(before)));
  ASSERT_EQ(fx.shell.file_dialog_starts().size(), 1u);
  EXPECT_EQ(fx.shell.file_dialog_starts()[0], "") << "no recent document: the dialog's own choice";
  EXPECT_EQ(fx.shell.dialog_titles(), std::vector<std::string>{"Unterlagen einer Reise auswählen"});
  EXPECT_FALSE(saved());
  EXPECT_TRUE(fx.shell.events().empty());
}

TEST_F(BookingCommands, TheChosenFilesAreAddedAndAnythingButAFileIsLeftOut) {
  // Two of the four entries are taken. The web address is no file and "Flug.pdf" is relative. In
  // the file URL "%20" becomes a blank, in the source as well as in the file name.
  fx.shell.script_files_answer({"/home/anna/Reise/Voucher.pdf", "https://example.org/x.pdf",
                                "file:///home/anna/Reise/Hotel%20Seeblick.pdf", "Flug.pdf"});
  const CommandOutcome outcome = call("booking_pick");
  ASSERT_FALSE(outcome.refused()) << outcome.text();
  const Json files = Json::parse(outcome.text()).at("files");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].at("source"), "/home/anna/Reise/Voucher.pdf");
  EXPECT_EQ(files[1].at("source"), "/home/anna/Reise/Hotel Seeblick.pdf");
  EXPECT_EQ(files[1].at("fileName"), "Hotel Seeblick.pdf");
}

TEST_F(BookingCommands, AChoiceBeyondThirtyFilesIsRefusedAfterTheDialog) {
  for (int i = 0; i < 29; ++i) add_file(file(State::Ready));
  // 29 files plus 2 make 31. How many are chosen is known only after the dialog closes, so here
  // the refusal follows the dialog, and the trip stays at 29 rather than filling up to 30.
  fx.shell.script_files_answer({"/a.pdf", "/b.pdf"});
  const CommandOutcome outcome = call("booking_pick");
  EXPECT_TRUE(outcome.refused());
  EXPECT_EQ(outcome.text(), "Eine Reise nimmt höchstens 30 Dateien auf.");
  EXPECT_EQ(trip().files.size(), 29u);
}

TEST_F(BookingCommands, TheTrayShowsTheTripWithTheRefusalOrNull) {
  pick_documents_from_tray(core());  // cancelled
  auto shown = fx.shell.events_named("show-booking");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload, "null");

  // Cleared so that the next count covers the second pick alone.
  fx.shell.clear_events();
  set_device_token(core(), std::nullopt);
  pick_documents_from_tray(core());
  shown = fx.shell.events_named("show-booking");
  ASSERT_EQ(shown.size(), 1u);
  // The payload is JSON: the refusal arrives as a quoted string, where the cancelled pick sent a
  // bare null.
  EXPECT_EQ(Json::parse(shown[0].payload), "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden.");
  // The one start is from the first, cancelled pick; clear_events did not reset it.
  EXPECT_EQ(fx.shell.file_dialog_starts().size(), 1u) << "unpaired, no dialog";
}

}  // namespace
}  // namespace tessaro
