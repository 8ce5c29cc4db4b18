#include "shell/dock/dock_hand_over.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "pipeline/trip/trip_transfer.hpp"
#include "runtime/sha256.hpp"
#include "runtime/uuid.hpp"
#include "support/dock_fixture.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::shown_order;

// The window the order is shown from; the follow-up after opening a document has to name the same
// one.
constexpr std::uint64_t kWindow = 0x2a;
constexpr std::string_view kPortalRefusal = "Diese Reise nimmt das Portal nicht an.";

Trip mallorca() {
  Trip t;
  t.id = "trip-1";
  t.title = "Familie Berger";
  t.destination = "Mallorca";
  t.access_code = "K7PX3M";
  return t;
}

// What the booking program's side and the trip do in these tests. The
// booking program writes an opened document into its temporary folder
// "myjack" of the sandbox; the trip takes a fetched file in with the state
// the test sets (its check is the trip's business, tested there); the portal
// answers the transfer from `close_answer`.
class DockHandOver : public ::testing::Test {
 public:
  // seams() runs while the members declared after `dock` do not exist yet. That works because its
  // functions only capture `this` and read the members when called later; reading a member in
  // seams() itself would be too early.
  DockHandOver() : dock(std::make_shared<test::ScriptedWindowReader>(), seams()) {
    dock.fx.pair();
    // Plays the booking program: opening a document puts a file of that name into the folder,
    // modified now by the fixture's clock.
    dock.reader->on_open = [this](const std::string& description) {
      if (writes_opened) write_pdf(description + ".pdf", opened_bytes, 0);
    };
    dock.show(shown_order("4711", {"Rechnung 4711", "Voucher 4711"}, kWindow));
  }

  ~DockHandOver() override {
    // The stop signal comes first, so that a hand-over still waiting can end; joining before it
    // could block. Every thread has to be joined, as destroying a running std::thread ends the
    // whole program.
    dock.slot->stopping().close();
    for (auto& t : threads) t.join();
  }

  DockSeams seams() {
    DockSeams s;
    // Passes on every file in the folder and ignores the age it is asked for.
    s.scan = [this](Core&, std::int64_t) { return scan(); };
    // add_to_trip() takes and drops the booking's lock for each file, so the lock is free again
    // when the booking is saved and viewed.
    s.add_files = [this](Core& core, const std::vector<fs::path>& paths) -> Result<BookingView> {
      for (const auto& p : paths) add_to_trip(p.filename().string(), p.string());
      save_booking(core);
      return booking_view(core);
    };
    s.confirm = [this](Core& core) {
      // Runs the transfer's task at once on the calling thread, so the transfer is part of the
      // hand-over's own thread and is over when that thread is joined.
      return confirm_booking(core, portal(), [](const std::function<void()>& task) {
        task();
        return true;
      });
    };
    // Keeps the task instead of starting it and reports it as started. That gives a test time to
    // check the collecting state and to try a second start.
    s.start_task = [this](std::function<void()> task) {
      tasks.push_back(std::move(task));
      return true;
    };
    return s;
  }

  BookingRequests portal() {
    return BookingRequests{
        .open = [](Core&, const std::string&, std::uint64_t) -> ApiResult<BookingOpened> {
          return BookingOpened{"bk-1"};
        },
        .upload = [](Core&, const std::string&, const DocumentUpload&) -> ApiResult<DocumentResponse> {
          return DocumentResponse{"held", std::nullopt, "Für die Übertragung vorgemerkt.", std::nullopt};
        },
        .close = [this](Core&, const std::string&, const std::string&) { return close_answer; },
        .discard = [](Core&, const std::string&, const std::string&) -> ApiResult<Ok> { return Ok{}; },
    };
  }

  fs::path folder() const { return dock.fx.sandbox.path() / "myjack"; }

  // A PDF of the booking program, modified `age` before the clock's now.
  void write_pdf(const std::string& name, const std::string& bytes, std::int64_t age_millis) const {
    fs::create_directories(folder());
    const fs::path p = folder() / name;
    // The stream is a temporary and closes at the end of this statement. The file's time has to be
    // set after that, or a late write would replace it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    // Counted from the fixture's clock and not the system's, since the fake clock is what
    // run_hand_over() moves.
    const std::int64_t at = dock.fx.clock.wall_millis() - age_millis;
    // Splits milliseconds into seconds and nanoseconds: 1,234,567 becomes 1,234 s and 567,000,000
    // ns.
    const timespec times[2] = {{at / 1000, (at % 1000) * 1'000'000}, {at / 1000, (at % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::vector<RecentPdf> scan() const {
    std::vector<RecentPdf> out;
    std::error_code ec;
    // With the error code a folder that does not exist yet gives an empty list instead of an
    // exception, which is the normal case before the first document is opened.
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      struct stat st {};
      // A file that cannot be looked at, for instance because it has just gone, is left out.
      if (::stat(e.path().c_str(), &st) != 0) continue;
      out.push_back(RecentPdf{e.path(), st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    // Newest first.
    std::sort(out.begin(), out.end(),
              [](const RecentPdf& a, const RecentPdf& b) { return a.modified_ns > b.modified_ns; });
    return out;
  }

  void add_to_trip(std::string name, std::optional<std::string> source) {
    BookingFile f;
    f.id = new_uuid_v4();
    f.file_name = std::move(name);
    f.state = added_state;
    f.source = std::move(source);
    f.message = added_message;
    f.overridable = added_overridable;
    // Only a file that is ready gets a hash and a stored copy, both made from its name and not
    // from the source file's bytes. Files still checking or refused have neither.
    if (f.state == BookingFileState::Ready) {
      const std::string bytes = "%PDF-1.7\n% " + f.file_name + "\n";
      f.sha256 = sha256_hex(bytes);
      ASSERT_TRUE(write_booking_copy(dock.core().data_dir(), *f.sha256, bytes).ok());
    }
    lock_booking(dock.core())->files.push_back(std::move(f));
  }

  // Runs the started hand-over on a thread of its own and moves the clock
  // until it has ended.
  void run_hand_over() {
    // Exactly one task may be queued. This is also what catches a second start that was wrongly
    // accepted while the first was running.
    ASSERT_EQ(tasks.size(), 1u);
    threads.emplace_back(std::move(tasks.front()));
    tasks.clear();
    // A limit in real time, so that a hand-over which never settles does not keep the clock
    // turning forever.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (busy() && std::chrono::steady_clock::now() < give_up) {
      // Each round moves the clock by 100 ms, so a wait of two seconds is over after about 20
      // rounds, without real waiting.
      dock.fx.clock.advance(Millis{100});
      std::this_thread::yield();
    }
    // Joined before the tests look at the results, so the task has finished all its work and not
    // just left the busy phases.
    threads.back().join();
    threads.pop_back();
    ASSERT_FALSE(busy());
  }

  bool busy() {
    const DockPhase p = dock.state().phase;
    return p == DockPhase::Collecting || p == DockPhase::Sending;
  }

  DockView view() { return build_dock_state(dock.core(), *dock.slot); }

  test::DockFixture dock;
  std::vector<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  // False stands for a booking program that is asked to open a document but never writes the file.
  bool writes_opened = true;
  std::string opened_bytes = "%PDF-1.7\n% opened by the booking program\n";
  BookingFileState added_state = BookingFileState::Ready;
  std::optional<std::string> added_message;
  bool added_overridable = false;
  ApiResult<BookingClosed> close_answer =
      BookingClosed{"created", mallorca(), "Neue Reise „Mallorca“ angelegt.", {}, std::nullopt};
};

TEST_F(DockHandOver, KeepThenSendMakesOneTrip) {
  LogCapture log;
  // The name is sent with two blanks and still matches "Rechnung 4711", so runs of blanks do not
  // count when names are compared.
  EXPECT_EQ(dock.call("dock_keep", R"({"documents":["Rechnung  4711"]})").text(), "null");
  EXPECT_EQ(dock.state().phase, DockPhase::Collecting);
  EXPECT_FALSE(dock.state().open);
  EXPECT_THAT(dock.dock_events().back(), ::testing::HasSubstr(R"("phase":"collecting")"));
  // A second start while one runs changes nothing.
  EXPECT_EQ(dock.call("dock_send", R"({"documents":["Voucher 4711"]})").text(), "null");
  // The refused start answers "null" like an accepted one; that nothing was queued shows in
  // run_hand_over(), which insists on a single task.
  EXPECT_EQ(dock.state().phase, DockPhase::Collecting);

  run_hand_over();
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
  EXPECT_FALSE(dock.state().open) << "after a keep the button shows the kept files";
  // The reader gets the order's number along with the description, "4711" and "Rechnung 4711".
  EXPECT_THAT(dock.reader->opened(), ::testing::ElementsAre("4711 Rechnung 4711"));
  EXPECT_THAT(dock.reader->follow_ups(), ::testing::ElementsAre(kWindow));
  EXPECT_TRUE(log.contains(LogLevel::Info, "dock: 1 documents of a Vorgang kept for the trip"));
  DockView v = view();
  ASSERT_EQ(v.kept.size(), 1u);
  EXPECT_EQ(v.kept[0].name, "Rechnung 4711");
  EXPECT_TRUE(v.documents[0].kept);
  EXPECT_TRUE(dock.slot->watch_wake().wait_for(Millis{0})) << "the dock watch looks again";

  EXPECT_EQ(dock.call("dock_send", R"({"documents":["Voucher 4711"]})").text(), "null");
  run_hand_over();
  const DockState state = dock.state();
  EXPECT_EQ(state.phase, DockPhase::Idle);
  EXPECT_TRUE(state.open) << "the list shows what the trip became";
  ASSERT_TRUE(state.result.has_value());
  EXPECT_EQ(state.result->status, ActivityStatus::Created);
  EXPECT_EQ(state.result->trip, std::optional<Trip>(mallorca()));
  // Two, although only the voucher was ticked: the invoice kept before is already in the trip and
  // goes with it.
  EXPECT_EQ(state.result->documents, 2u);
  EXPECT_EQ(state.result->message, "Neue Reise „Mallorca“ angelegt.");
  EXPECT_TRUE(log.contains(LogLevel::Info, "dock: 2 documents handed over as one trip (Created)"));
  // A trip that was sent leaves the booking empty, ready for the next one.
  EXPECT_TRUE(lock_booking(dock.core())->files.empty());
  EXPECT_THAT(dock.dock_events().back(), ::testing::HasSubstr(R"("accessCode":"K7PX3M")"));
  v = view();
  EXPECT_FALSE(v.documents[0].sent) << "kept earlier, not ticked in this send";
  EXPECT_TRUE(v.documents[1].sent);

  (void)dock.call("dock_close");
  // Closing the list drops the result but not the marks of what was sent.
  EXPECT_EQ(dock.state().result, std::nullopt);
  EXPECT_TRUE(view().documents[1].sent) << "sent stays while the order is shown";
}

TEST_F(DockHandOver, TheHandedOverSetOnlyGrows) {
  (void)dock.call("dock_send", R"({"documents":["Voucher 4711"]})");
  run_hand_over();
  (void)dock.call("dock_close");

  dock.show(shown_order("4712", {"Voucher 4711"}));
  EXPECT_FALSE(view().documents[0].sent) << "the same name in another order";
  (void)dock.call("dock_send", R"({"documents":["Voucher 4711"]})");
  run_hand_over();
  // Entries are pairs of order number and document name, so the same voucher name in two orders
  // makes two entries. Showing another order removes none, which is why the mark is back when 4711
  // is shown again.
  EXPECT_EQ(dock.state().handed_over,
            (std::set<HandedOverDocument>{{"4711", "Voucher 4711"}, {"4712", "Voucher 4711"}}));

  dock.show(shown_order("4711", {"Rechnung 4711", "Voucher 4711"}));
  EXPECT_TRUE(view().documents[1].sent);
}

TEST_F(DockHandOver, ADocumentOpenedLatelyIsTakenWithoutTheReader) {
  // Eleven hours old, against twelve for the second file. Both endings match whatever their
  // capitals, and the younger file is taken.
  write_pdf("Rechnung 4711.pdf", "%PDF-1.7\n% lately\n", 11 * 3'600'000);
  write_pdf("Rechnung 4711.PDF", "%PDF-1.7\n% older\n", 12 * 3'600'000);
  (void)dock.call("dock_keep", R"({"documents":["Rechnung 4711"]})");
  run_hand_over();
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
  EXPECT_TRUE(dock.reader->opened().empty());
  EXPECT_TRUE(dock.reader->follow_ups().empty()) << "nothing was opened";
  ASSERT_EQ(lock_booking(dock.core())->files.size(), 1u);
  EXPECT_EQ(lock_booking(dock.core())->files[0].source, (folder() / "Rechnung 4711.pdf").string()) << "the newest";
}

// A keep that fails on the way, and why.
struct FailedKeep {
  const char* what;
  // Changes the fixture before the keep is started. It lives outside the class, which is why the
  // fixture's members are public.
  std::function<void(DockHandOver&)> arrange;
  std::string sentence;
};

class DockHandOverFails : public DockHandOver, public ::testing::WithParamInterface<FailedKeep> {};

TEST_P(DockHandOverFails, ShowsTheSentenceInTheOpenList) {
  GetParam().arrange(*this);
  LogCapture log;
  (void)dock.call("dock_keep", R"({"documents":["Rechnung 4711"]})");
  run_hand_over();
  const DockState state = dock.state();
  EXPECT_EQ(state.phase, DockPhase::Failed);
  EXPECT_EQ(state.message, std::optional<std::string>(GetParam().sentence));
  // Unlike after a successful keep, the list opens again, so the user sees the sentence next to
  // the documents.
  EXPECT_TRUE(state.open);
  EXPECT_TRUE(log.contains(LogLevel::Info, "dock: 1 documents of a Vorgang not kept"));
  EXPECT_THAT(dock.dock_events().back(), ::testing::HasSubstr(R"("phase":"failed")"));

  (void)dock.call("dock_close");
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
  EXPECT_EQ(dock.state().message, std::nullopt);
}

// The rows follow a document's way: opening it, waiting for its file, then the trip's check with
// its possible answers.
INSTANTIATE_TEST_SUITE_P(
    Causes, DockHandOverFails,
    ::testing::Values(
        FailedKeep{"the reader cannot open it",
                   [](DockHandOver& f) { f.dock.reader->answer_open("Rechnung 4711", std::nullopt); },
                   std::string(dock_sentence::kDocumentNotInView)},
        FailedKeep{"its file never arrives", [](DockHandOver& f) { f.writes_opened = false; },
                   std::string(dock_sentence::kNotOpened)},
        FailedKeep{"its file stays empty", [](DockHandOver& f) { f.opened_bytes.clear(); },
                   std::string(dock_sentence::kNotOpened)},
        FailedKeep{"an older file does not count once the reader opened it",
                   [](DockHandOver& f) {
                     f.writes_opened = false;
                     f.dock.reader->answer_open("Rechnung 4711", Millis{2'000});
                     // Not among the recent files at the first look, there at the second.
                     f.dock.reader->on_open = [&f](const std::string&) {
                       // The file turns up only after the opening, but its time lies 60 seconds
                       // back. It cannot be the document just opened, so the keep has to go on
                       // waiting and fail instead of taking it.
                       f.write_pdf("Rechnung 4711.pdf", "%PDF-1.7\n% old\n", 60'000);
                     };
                   },
                   std::string(dock_sentence::kNotOpened)},
        FailedKeep{"its check never ends", [](DockHandOver& f) { f.added_state = BookingFileState::Checking; },
                   std::string(dock_sentence::kNotChecked)},
        FailedKeep{"it is no travel document, which may be overridden",
                   [](DockHandOver& f) {
                     // Refused and overridable together lead to the sentence that offers to take
                     // the file along anyway; no message is needed for it.
                     f.added_state = BookingFileState::Refused;
                     f.added_overridable = true;
                   },
                   "„Rechnung 4711“ wurde nicht als Reiseunterlage erkannt. Gehört es zur Reise, wählen Sie "
                   "„Trotzdem mitnehmen“."},
        FailedKeep{"it is refused for good",
                   [](DockHandOver& f) {
                     // The trip's own message is quoted after the document's name. The next row
                     // has none and gets a general sentence in its place.
                     f.added_state = BookingFileState::Refused;
                     f.added_message = "Das ist keine PDF-Datei.";
                   },
                   "„Rechnung 4711“: Das ist keine PDF-Datei."},
        FailedKeep{"it is refused without a sentence",
                   [](DockHandOver& f) { f.added_state = BookingFileState::Refused; },
                   "„Rechnung 4711“: Das ist keine Reiseunterlage."}));

TEST_F(DockHandOver, AKeptFileStillCheckingStaysInTheTrip) {
  added_state = BookingFileState::Checking;
  (void)dock.call("dock_keep", R"({"documents":["Rechnung 4711"]})");
  run_hand_over();
  EXPECT_EQ(dock.state().message, std::optional<std::string>(dock_sentence::kNotChecked));
  // Giving up the wait does not undo the adding: the file stays, and its check may still end
  // later.
  ASSERT_EQ(lock_booking(dock.core())->files.size(), 1u);
  EXPECT_EQ(lock_booking(dock.core())->files[0].state, BookingFileState::Checking);
}

TEST_F(DockHandOver, ASendThePortalRefusesShowsItsSentence) {
  // Puts a file into the trip without the dock, so there is something to send although no document
  // is ticked.
  add_to_trip("Flug 4711.pdf", std::nullopt);
  close_answer = ApiError{ApiErrorKind::Rejected, 422, std::string(kPortalRefusal)};
  LogCapture log;
  // Nothing ticked: the trip goes as it stands.
  EXPECT_EQ(dock.call("dock_send", R"({"documents":[]})").text(), "null");
  run_hand_over();
  const DockState state = dock.state();
  EXPECT_EQ(state.phase, DockPhase::Failed);
  // The dock repeats the error the transfer left on the booking, which contains the portal's
  // words.
  EXPECT_EQ(state.message, lock_booking(dock.core())->error);
  EXPECT_THAT(state.message.value_or(""), ::testing::HasSubstr(kPortalRefusal));
  EXPECT_EQ(state.result, std::nullopt);
  // A refused send marks nothing as handed over, so the same documents can be sent again. The 0 in
  // the log line counts the ticked documents, not the one file in the trip.
  EXPECT_TRUE(state.handed_over.empty());
  EXPECT_TRUE(log.contains(LogLevel::Info, "dock: 0 documents of a Vorgang not handed over"));
  EXPECT_EQ(lock_booking(dock.core())->files.size(), 1u) << "the trip stays as the transfer left it";
  EXPECT_EQ(dock_window_height(dock.state(), 1), std::optional<double>(68 + 3 * 56 + 92 + 132));

  (void)dock.call("dock_close");
  EXPECT_EQ(dock.state().phase, DockPhase::Idle);
}

TEST(NextChosenDocument, YieldsEachMatchingDocumentOnceInOrder) {
  const ShownVorgang order = shown_order("4711", {"Rechnung", "Voucher", "Rechnung", "Hotel"});
  // The result follows the order's list and not the chosen names: Hotel is named first but comes
  // last. The single name "Rechnung" picks both documents 1 and 3, and the variant with tags adds
  // no third. "Mietwagen" matches nothing and is passed over.
  const auto chosen = next_chosen_document(order.documents, {"Hotel", "<b>Rechnung</b>", "Rechnung", "Mietwagen"});
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0].number, "1");
  EXPECT_EQ(chosen[1].number, "3");
  EXPECT_EQ(chosen[2].number, "4");
  // Capitals do count here, unlike blanks.
  EXPECT_TRUE(next_chosen_document(order.documents, {"rechnung"}).empty());
}

}  // namespace
}  // namespace tessaro
