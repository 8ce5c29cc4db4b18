/*
 * Drives the intake of PDF files into a booking from the call that adds them to the stored result,
 * with text extraction replaced by an in-memory fake. A test writes files into an inbox folder,
 * registers what their text should be, and adds them with options whose hooks lead to the fake
 * worker and to a counter of ended checks. The checks run on other threads, so a test waits on
 * that counter before it reads the outcome from the trip, the skipped list, the shell's events and
 * the data folder. Holding the fake worker freezes a check halfway, which lets counts, permits and
 * tidying be observed while it runs. Two tables cover the refusals and the second attempt at a
 * refused file.
 */
#include "pipeline/trip/trip_intake.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "runtime/sha256.hpp"
#include "support/core_fixture.hpp"
#include "support/pdf_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// What the text worker would make of the test's documents.
constexpr std::string_view kTravelText = "Buchungsbestätigung\nHotel Seeblick, 7 Nächte\nReisebüro Regenwolke";
// Travel wording alone is expected to be refused as not travel, whereas kTravelText is accepted.
constexpr std::string_view kTravelWordsOnly = "Hotel Seeblick, 7 Nächte\nAbflug 10:15 Uhr";
constexpr std::string_view kInvitationText = "Einladung zum Sommerfest im Garten";
constexpr std::string_view kPayslipText = "Gehaltsabrechnung März 2026\nBrutto 3.200,00 EUR";
// The file using this text is called "Mai.pdf", which is also the payslip's name, so the refusal
// as a list has to come from the text and not from the name.
constexpr std::string_view kOrderListText =
    "Auftrag 100001 Meier\nAuftrag 100002 Schulz\nAuftrag 100003 Berger\nAuftrag 100004 Wagner";

// The sentences as the trip page shows them.
constexpr std::string_view kNotFound = "Die Datei wurde nicht gefunden.";
constexpr std::string_view kNotPdf = "Das ist keine PDF-Datei.";
constexpr std::string_view kList =
    "Das ist eine Liste aus dem Buchungsprogramm, keine Reiseunterlage. Sie wurde nicht übertragen.";
constexpr std::string_view kNotStored = "Die Datei konnte nicht zwischengespeichert werden.";
constexpr std::string_view kExtractionFailed =
    "Der Text dieser Datei ließ sich nicht lesen. Bitte legen Sie sie im Portal unter „Unterlagen ablegen“ ab.";
constexpr std::string_view kNoText =
    "In dieser Datei steht kein lesbarer Text. Bitte legen Sie sie im Portal unter „Unterlagen ablegen“ ab.";
constexpr std::string_view kPaperwork =
    "Das ist keine Reiseunterlage (Buchhaltung, Lohn, Steuer oder Bank). Sie wurde nicht übertragen.";
constexpr std::string_view kNotTravel =
    "Diese Datei sieht nicht nach einer Reiseunterlage aus und wurde nicht übertragen.";
constexpr std::string_view kSending = "Die Reise wird gerade übertragen. Bitte warten Sie, bis sie fertig ist.";

// Creates the parent folder first, so callers can write straight into "work" or "booking" before
// the program has made them. Binary mode keeps the bytes exact, which the hash and size
// comparisons depend on.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// With an error code the iterator does not throw: for a missing folder, or a plain file in its
// place, it equals the end iterator and the list comes back empty. Callers therefore cannot tell
// an absent folder from an empty one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison is <= so that the piece after the last line break is kept too. For "a\nb" (size
  // 3) start runs 0, 2, 4 and yields "a" and "b"; for "a\n" it yields "a" and an empty line; empty
  // text yields one empty line.
  while (start <= text.size()) {
    // find returns npos when no line break is left, and min turns that into the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Stands in for the text worker: the text registered for a document's
// bytes, else a failed extraction. Optionally holds every caller until the
// test opens it, so a check can be caught in the middle.
class FakeWorker {
 public:
  // Outcomes are keyed by the document's bytes, not its path, so a copy of a taught document under
  // another name gets the same text. Teaching the same bytes again replaces the outcome.
  void teach(std::string bytes, ExtractOutcome outcome) {
    std::lock_guard lock(m_);
    known_[std::move(bytes)] = std::move(outcome);
  }
  void hold() {
    std::lock_guard lock(m_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(m_);
    holding_ = false;
    changed_.notify_all();
  }
  // Blocks until extract has been entered n times since the fixture was built. The count never
  // goes down, so n is a running total and not the number of callers inside at the moment.
  void wait_until_entered(int n) {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }

  ExtractOutcome extract(const fs::path& pdf) {
    // Read before the lock is taken, so the file access does not hold up other callers or the
    // test.
    const std::string bytes = test::read_file(pdf);
    std::unique_lock lock(m_);
    // Counted and announced before the wait below. Otherwise wait_until_entered could not see a
    // caller that is being held.
    ++entered_;
    changed_.notify_all();
    // Waiting gives the mutex up, so the test can still teach, release or count while a caller is
    // parked here.
    changed_.wait(lock, [&] { return !holding_; });
    // Looked up after the hold has ended, so an outcome taught in the meantime is still found.
    // Bytes nobody taught count as a failed extraction, which is how the "Kaputt.pdf" cases get
    // theirs.
    const auto it = known_.find(bytes);
    return it == known_.end() ? ExtractOutcome::failed("exit status 2") : it->second;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::map<std::string, ExtractOutcome> known_;
  bool holding_ = false;
  int entered_ = 0;
};

// Counts checks that have written their outcome.
class FinishedChecks {
 public:
  void one_more() {
    std::lock_guard lock(m_);
    ++count_;
    changed_.notify_all();
  }
  // A guard against a check that never ends, not a measure of time.
  [[nodiscard]] bool wait_for(int n) {
    // The count runs over the whole test and is never reset, so a test with one ended check waits
    // for 2 to see its second. The result is false when the 60 seconds pass first.
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The helpers and members are public because the lambdas in the case tables are not members of any
// fixture, yet call core(), file(), pdf() and data() on the one they are handed.
class BookingIntakeTest : public ::testing::Test {
 public:
  // Pairing is a precondition for adding: without a device token every add is turned down before a
  // file is looked at, as RefusedWhenNotPaired shows.
  void SetUp() override {
    fx_.pair();
    load_booking(core());
  }
  // Nothing may stay held in the fake worker when the core's pools join.
  void TearDown() override { worker_.release(); }

  Core& core() { return fx_.core(); }
  fs::path data() const { return fx_.sandbox.path(); }
  // The user's files, in a folder of their own beside the data folder.
  fs::path inbox() const { return inbox_.path(); }

  // The hooks capture this, so the fixture has to outlive every check started with these options.
  // open_for_reading_ is read at this moment, so a test must set it before it adds files.
  BookingIntakeOptions options() {
    BookingIntakeOptions o;
    o.extract = [this](const fs::path& pdf, const fs::path&) { return worker_.extract(pdf); };
    o.after_check = [this](const std::string&) { finished_.one_more(); };
    o.open_for_reading = open_for_reading_;
    return o;
  }

  // A PDF whose text the fake worker knows; `tag` tells documents of the
  // same text apart.
  fs::path pdf(const std::string& name, std::string_view text, const test::PdfLayout& layout = {0, 2'048},
               const std::string& tag = {}) {
    // The tag goes into the PDF as an extra line but not into the taught text. Two documents can
    // thus have different bytes, and so different hashes, while the worker reports the same text
    // for both.
    std::vector<std::string> lines = lines_of(text);
    if (!tag.empty()) lines.push_back(tag);
    const std::string bytes = test::make_pdf({lines}, layout);
    worker_.teach(bytes, ExtractOutcome::success(std::string(text)));
    return file(name, bytes);
  }
  // Teaches the worker nothing. The file extracts successfully only if the same bytes were
  // registered through pdf() before, as with the copies made in the twin tests.
  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path p = inbox() / name;
    write_bytes(p, bytes);
    return p;
  }

  // Returns as soon as the files are entered in the trip; their checks may still be running.
  Result<BookingView> add(const std::vector<fs::path>& paths) { return add_files_to_booking(core(), paths, options()); }
  // Adds the paths and waits until all their checks have ended.
  BookingView add_and_wait(const std::vector<fs::path>& paths, int already_finished = 0) {
    // The view is taken when the files are added, so it does not show how the checks ended; read
    // trip() for that.
    auto view = add(paths);
    if (!view.ok()) {
      ADD_FAILURE() << view.error().sentence;
      return {};
    }
    // already_finished makes up for the counter never being reset: a second call with one path
    // after one ended check waits for 1 + 1 = 2. Leaving it at 0 there would return at once,
    // before the new check is done.
    EXPECT_TRUE(finished_.wait_for(already_finished + static_cast<int>(paths.size()))) << "a check did not end";
    return view.value();
  }

  // Copies the trip while the temporary lock is held and lets the lock go with the statement. The
  // copy is a snapshot, so call again to see later changes.
  Booking trip() { return *lock_booking(core()); }
  std::deque<SkippedItem> skipped() { return core().store().lock()->skipped; }

  // What booking_take_anyway does before it hands over.
  void take_anyway(const std::string& id) {
    std::string source;
    {
      BookingLock t = lock_booking(core());
      // Points into the trip that the lock guards, so the source is copied out before the scope
      // ends and the pointer goes no further.
      BookingFile* f = find_booking_file(*t, id);
      // A failed ASSERT leaves only this helper; the calling test carries on to its own wait.
      ASSERT_NE(f, nullptr);
      f->state = BookingFileState::Checking;
      f->message.reset();
      source = *f->source;
    }
    save_booking(core());
    spawn_take_anyway(core(), id, source, options());
  }

  // Called right after the last check was counted as finished. It therefore also demands that a
  // check gives back its job count and permit, and clears its working files, before it calls
  // after_check.
  void expect_nothing_held() {
    EXPECT_EQ(core().busy().jobs(), 0u);
    EXPECT_EQ(core().intake_permits().available(), 2);
    EXPECT_TRUE(names_in(data() / "work").empty()) << "a working copy or text file was left";
  }

  // Declared before the core's fixture, so they outlive its pools.
  FakeWorker worker_;
  FinishedChecks finished_;
  test::Sandbox inbox_;
  // Handed to the checks; empty: ::open.
  std::function<int(const fs::path&, int)> open_for_reading_;
  test::CoreFixture fx_;
};

// ---- one file's check ----

struct RefusalCase {
  // Becomes part of the test's name, so it must be unique within the table and made of letters,
  // digits or underscores.
  const char* name;
  // Runs in the test body after SetUp and before the add, so a case can also change settings,
  // close the permits or block a folder, not just create a file.
  std::function<fs::path(BookingIntakeTest&)> prepare;
  std::string_view sentence;
  bool overridable;
  // Empty means the refusal must leave the skipped list untouched. In the table that holds for
  // missing, non-PDF and oversized files, for storage failures and for the program ending;
  // refusals by list name or by content are recorded.
  std::optional<SkippedReason> skipped;
  // Compared only when skipped is set. Cases that leave it out expect the recorded item to have no
  // kind.
  std::optional<DocumentKind> kind = std::nullopt;
};

// WithParamInterface adds only the parameter access. TestWithParam would bring in a second
// ::testing::Test beside the one BookingIntakeTest already derives from.
class BookingRefusals : public BookingIntakeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BookingRefusals, RefusesWithItsSentenceAndGivesEverythingBack) {
  const RefusalCase& c = GetParam();
  const fs::path path = c.prepare(*this);
  // Adding itself succeeds even for these files. The refusal is the outcome of the check and shows
  // up on the file's entry, not as an error of the add.
  add_and_wait({path});

  const Booking t = trip();
  ASSERT_EQ(t.files.size(), 1u);
  const BookingFile& f = t.files[0];
  EXPECT_EQ(f.state, BookingFileState::Refused);
  EXPECT_EQ(f.message, std::string(c.sentence));
  EXPECT_EQ(f.overridable, c.overridable);
  EXPECT_FALSE(f.sha256);

  const auto list = skipped();
  if (c.skipped) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].reason, *c.skipped);
    EXPECT_EQ(list[0].kind, c.kind);
    EXPECT_FALSE(list[0].place || list[0].file_name);
  } else {
    EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(core().busy().jobs(), 0u);
  // The ProgramEnding case closes the permits beforehand, so the number available is compared only
  // while they are open.
  if (!core().intake_permits().is_closed()) {
    EXPECT_EQ(core().intake_permits().available(), 2);
  }
  // WorkingCopyNotWritten and BookingCopyNotWritten put a plain file where one of these folders
  // belongs, and that file is still there after the check.
  EXPECT_TRUE(names_in(data() / "work").empty() || fs::is_regular_file(data() / "work"));
  EXPECT_TRUE(names_in(data() / "booking").empty() || fs::is_regular_file(data() / "booking"));
}

std::string pdf_header_then(std::size_t size) {
  std::string bytes = "%PDF-1.7\n";
  // Fills up with spaces, or cuts if size is smaller than the header. The 9 header bytes and a
  // size of 2'048 give 2'039 spaces: enough to pass as a PDF by size and header, but unknown to
  // the fake worker.
  bytes.resize(size, ' ');
  return bytes;
}

// A sparse file: its size is all the check looks at before it refuses.
fs::path sized_pdf(const fs::path& path, std::uintmax_t size) {
  write_bytes(path, "%PDF-1.7\n");
  // Extends the file without writing its content, so cases just above a limit stay cheap.
  // 15'728'641 is 15 * 1'048'576 + 1, one byte more than 15 MB.
  fs::resize_file(path, size);
  return path;
}

// Each case keeps everything but its own cause acceptable where it can. ListByName, for instance,
// carries kTravelText, so only its file name can lead to the refusal. Overridable is true just
// where the text could not be read, was blank or did not look like travel.
INSTANTIATE_TEST_SUITE_P(
    Table, BookingRefusals,
    ::testing::Values(
        RefusalCase{"Missing", [](BookingIntakeTest& f) { return f.inbox() / "Fehlt.pdf"; }, kNotFound, false, {}},
        RefusalCase{"Folder",
                    [](BookingIntakeTest& f) {
                      // The path exists, so it must be refused as not being a PDF and not as
                      // missing, although its name ends in ".pdf".
                      fs::create_directories(f.inbox() / "Ordner.pdf");
                      return f.inbox() / "Ordner.pdf";
                    },
                    kNotPdf,
                    false,
                    {}},
        RefusalCase{"Under1024Bytes",
                    [](BookingIntakeTest& f) { return f.file("Klein.pdf", pdf_header_then(900)); },
                    kNotPdf,
                    false,
                    {}},
        RefusalCase{"HeaderAtByte1020",
                    [](BookingIntakeTest& f) {
                      // The five bytes of "%PDF-" would cover positions 1'020 to 1'024, one past
                      // the first 1'024 bytes. EdgesThatPass places them at 1'019, where they end
                      // exactly at 1'023 and are accepted.
                      return f.pdf("Spaet.pdf", kTravelText, {1'020, 0});
                    },
                    kNotPdf,
                    false,
                    {}},
        RefusalCase{"NoHeader",
                    [](BookingIntakeTest& f) { return f.file("Bild.pdf", std::string(2'048, 'x')); },
                    kNotPdf,
                    false,
                    {}},
        RefusalCase{"LargerThanTheDefaultLimit",
                    [](BookingIntakeTest& f) { return sized_pdf(f.inbox() / "Gross.pdf", 15'728'641); },
                    "Die Datei ist zu groß. Erlaubt sind höchstens 15 MB.",
                    false,
                    {}},
        RefusalCase{"LargerThanAnAgencyLimit",
                    [](BookingIntakeTest& f) {
                      // The sentence names whole megabytes, rounded down, so a limit of 1'500'000
                      // bytes is shown as 1 MB. The file is one byte over it.
                      f.core().store().lock()->settings.max_file_bytes = 1'500'000;
                      return sized_pdf(f.inbox() / "Gross.pdf", 1'500'001);
                    },
                    "Die Datei ist zu groß. Erlaubt sind höchstens 1 MB.",
                    false,
                    {}},
        RefusalCase{"ListByName", [](BookingIntakeTest& f) { return f.pdf("OP-Liste Mai.pdf", kTravelText); }, kList,
                    false, SkippedReason::List},
        RefusalCase{"ProgramEnding",
                    [](BookingIntakeTest& f) {
                      // Closed before the add, so the check cannot obtain a permit and has to end
                      // with the shutdown sentence instead of waiting for one.
                      f.core().intake_permits().close();
                      return f.pdf("Voucher.pdf", kTravelText);
                    },
                    kShuttingDownSentence,
                    false,
                    {}},
        RefusalCase{"WorkingCopyNotWritten",
                    [](BookingIntakeTest& f) {
                      // A plain file in the folder's place makes writing below it fail for root as
                      // well, which a folder without write permission would not.
                      write_bytes(f.data() / "work", "a file where the folder belongs");
                      return f.pdf("Voucher.pdf", kTravelText);
                    },
                    kNotStored,
                    false,
                    {}},
        RefusalCase{"BookingCopyNotWritten",
                    [](BookingIntakeTest& f) {
                      // The content would be accepted, so what fails is storing the final copy.
                      // The test then also requires that no working copy is left behind.
                      write_bytes(f.data() / "booking", "a file where the folder belongs");
                      return f.pdf("Voucher.pdf", kTravelText);
                    },
                    kNotStored,
                    false,
                    {}},
        RefusalCase{"ExtractionFailed",
                    [](BookingIntakeTest& f) { return f.file("Kaputt.pdf", pdf_header_then(2'048)); },
                    kExtractionFailed, true, SkippedReason::Unreadable},
        RefusalCase{"NoText", [](BookingIntakeTest& f) { return f.pdf("Scan.pdf", " \n\t "); }, kNoText, true,
                    SkippedReason::Unreadable},
        RefusalCase{"OrderList", [](BookingIntakeTest& f) { return f.pdf("Mai.pdf", kOrderListText); }, kList, false,
                    SkippedReason::List},
        RefusalCase{"Payslip", [](BookingIntakeTest& f) { return f.pdf("Mai.pdf", kPayslipText); }, kPaperwork, false,
                    SkippedReason::Paperwork, DocumentKind::Payroll},
        RefusalCase{"NotTravel", [](BookingIntakeTest& f) { return f.pdf("Fest.pdf", kInvitationText); }, kNotTravel,
                    true, SkippedReason::NotTravel},
        RefusalCase{"TravelWordsWithoutABookingKeyword",
                    [](BookingIntakeTest& f) { return f.pdf("Hotel.pdf", kTravelWordsOnly); }, kNotTravel, true,
                    SkippedReason::NotTravel}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(BookingIntakeTest, AnUnreadableFileIsRefusedAsSuch) {
  // The open fails as it does for a file without read permission; root,
  // which runs the tests in CI, would read the file whatever its mode.
  const fs::path path = pdf("Gesperrt.pdf", kTravelText);
  // Follows the contract of ::open: -1 with errno set for the locked file, the real call for any
  // other path, so only the user's file is affected. It has to be assigned before add_and_wait,
  // which builds the options.
  open_for_reading_ = [path](const fs::path& p, int flags) {
    if (p != path) return ::open(p.c_str(), flags);
    errno = EACCES;
    return -1;
  };
  add_and_wait({path});
  EXPECT_EQ(trip().files.at(0).message, "Die Datei konnte nicht gelesen werden.");
  expect_nothing_held();
}

TEST_F(BookingIntakeTest, AnAcceptedFileIsReadyWithItsCopyWithoutAskingForTheAgencysMarker) {
  const fs::path path = pdf("Voucher Mallorca.pdf", kTravelText);
  const std::string bytes = test::read_file(path);
  add_and_wait({path});

  const Booking t = trip();
  ASSERT_EQ(t.files.size(), 1u);
  const BookingFile& f = t.files[0];
  EXPECT_EQ(f.file_name, "Voucher Mallorca.pdf");
  EXPECT_EQ(f.state, BookingFileState::Ready);
  EXPECT_EQ(f.sha256, sha256_hex(bytes));
  EXPECT_EQ(f.source, path.string());
  EXPECT_FALSE(f.message);
  EXPECT_FALSE(f.overridable);
  // The stored file's path is derived from the hash of its content, not from the user's file name,
  // so equal documents share one stored file.
  EXPECT_EQ(test::read_file(booking_file_path(data(), sha256_hex(bytes))), bytes);
  EXPECT_EQ(names_in(data() / "booking").size(), 1u);
  EXPECT_TRUE(skipped().empty());
  expect_nothing_held();
}

TEST_F(BookingIntakeTest, EdgesThatPass) {
  // Set before the add so that both checks work with this limit. A file of exactly the limit
  // passes; the refusal table covers one byte more.
  core().store().lock()->settings.max_file_bytes = 1'500'000;
  const fs::path late_header = pdf("Spaet.pdf", kTravelText, {1'019, 0});
  const fs::path at_limit = pdf("Genau.pdf", kTravelText, {0, 1'500'000});
  ASSERT_EQ(fs::file_size(at_limit), 1'500'000u);
  add_and_wait({late_header, at_limit});
  // The range binds to a member of the temporary that trip() returns, which keeps the whole copy
  // alive for the length of the loop.
  for (const auto& f : trip().files) {
    SCOPED_TRACE(f.file_name);
    EXPECT_EQ(f.state, BookingFileState::Ready);
  }
  // Both carry the same text, but their layouts give them different bytes, so neither is dropped
  // as the other's twin.
  EXPECT_EQ(trip().files.size(), 2u);
}

TEST_F(BookingIntakeTest, NamesAndSourcesOfOddPaths) {
  // Neither path needs to exist, because name and source are settled when the file is added. A
  // path ending in ".." yields no usable name and gets "Dokument.pdf"; the byte 0xFF is not valid
  // UTF-8 and becomes U+FFFD, written EF BF BD, in both name and source.
  auto view = add({inbox() / "Reise" / "..", inbox() / "Reise-\xff.pdf"});
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->files.size(), 2u);
  EXPECT_EQ(view->files[0].file_name, "Dokument.pdf");
  EXPECT_EQ(view->files[1].file_name, "Reise-\xEF\xBF\xBD.pdf");
  EXPECT_EQ(view->files[1].source, (inbox() / "Reise-\xEF\xBF\xBD.pdf").string());
  // Lets both checks end before the fixture is taken down.
  EXPECT_TRUE(finished_.wait_for(2));
}

// ---- adding ----

TEST_F(BookingIntakeTest, NewFilesAreShownCheckingBeforeAnyCheckEnds) {
  // Held before the add, so neither check can get past extraction and the Checking state below
  // does not depend on timing.
  worker_.hold();
  const std::string error_before = "Keine Verbindung.";
  lock_booking(core())->error = error_before;
  // Drops earlier events, so events[0] is the one sent by the add. Its payload has to match the
  // view handed back to the caller.
  fx_.shell.clear_events();

  auto view = add({pdf("A.pdf", kTravelText), pdf("B.pdf", kInvitationText)});
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->files.size(), 2u);
  EXPECT_EQ(view->files[0].state, BookingFileState::Checking);
  EXPECT_FALSE(view->error);
  const auto events = fx_.shell.events_named("booking");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].payload, booking_view_json(*view));

  worker_.release();
  EXPECT_TRUE(finished_.wait_for(2));
}

BookingFile refused_file(int n) {
  BookingFile f;
  f.id = "old-" + std::to_string(n);
  f.file_name = f.id + ".pdf";
  f.state = BookingFileState::Refused;
  f.message = std::string(kNotTravel);
  return f;
}

TEST_F(BookingIntakeTest, ThirtyFilesAtMostAndNoneOfTooManyAdded) {
  {
    BookingLock t = lock_booking(core());
    // Refused files fill the trip like any others. 25 + 6 = 31 goes over the limit of 30 and is
    // turned down as a whole, with the trip, its error and the page left as they were; 25 + 5 = 30
    // is taken and clears the error.
    for (int n = 0; n < 25; ++n) t->files.push_back(refused_file(n));
    t->error = "Keine Verbindung.";
  }
  std::vector<fs::path> six;
  // The files are never created: the limit goes by the number of paths, and entries refused as not
  // found still count towards it.
  for (int n = 0; n < 6; ++n) six.push_back(inbox() / ("Fehlt" + std::to_string(n) + ".pdf"));
  fx_.shell.clear_events();

  auto refused = add(six);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sentence, "Eine Reise nimmt höchstens 30 Dateien auf.");
  EXPECT_EQ(trip().files.size(), 25u);
  EXPECT_EQ(trip().error, "Keine Verbindung.");
  EXPECT_TRUE(fx_.shell.events_named("booking").empty());

  six.pop_back();
  const BookingView added = add_and_wait(six);
  EXPECT_EQ(added.files.size(), 30u);
  EXPECT_EQ(trip().files.size(), 30u);
  EXPECT_FALSE(trip().error);
}

TEST_F(BookingIntakeTest, RefusedWhileTheTripIsSent) {
  {
    BookingLock t = lock_booking(core());
    // While the trip is being sent an add has to be turned down before it changes anything, so the
    // old error stays and no event goes out.
    t->sending = true;
    t->error = "Keine Verbindung.";
  }
  fx_.shell.clear_events();
  auto answer = add({pdf("A.pdf", kTravelText)});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().sentence, kSending);
  EXPECT_TRUE(trip().files.empty());
  EXPECT_EQ(trip().error, "Keine Verbindung.");
  EXPECT_TRUE(fx_.shell.events_named("booking").empty());
}

TEST_F(BookingIntakeTest, RefusedWhenNotPaired) {
  set_device_token(core(), std::nullopt);
  auto answer = add({pdf("A.pdf", kTravelText)});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().sentence, "Dieser Computer ist noch nicht mit Ihrem Reisebüro verbunden.");
  EXPECT_TRUE(trip().files.empty());
}

// An add without paths is still a successful change of the trip: it clears the error, writes the
// file and sends exactly one event. Opening no files with the program, in contrast, does nothing
// at all.
TEST_F(BookingIntakeTest, AnEmptyListClearsTheErrorAndSaves) {
  lock_booking(core())->error = "Keine Verbindung.";
  fx_.shell.clear_events();
  auto view = add({});
  ASSERT_TRUE(view.ok());
  EXPECT_FALSE(view->error);
  EXPECT_EQ(test::read_file(data() / "booking.json"), booking_file_json(Booking{}));
  EXPECT_EQ(fx_.shell.events_named("booking").size(), 1u);
}

// ---- the same document twice ----

TEST_F(BookingIntakeTest, TheSamePdfAddedTwiceIsKeptOnce) {
  const fs::path path = pdf("Voucher.pdf", kTravelText);
  // Both checks may run at the same time and either may finish first. Whichever comes second
  // removes its own entry without a message, so the result is the same in both orders.
  add_and_wait({path, path});
  const Booking t = trip();
  ASSERT_EQ(t.files.size(), 1u);
  EXPECT_EQ(t.files[0].state, BookingFileState::Ready);
  EXPECT_FALSE(t.files[0].message);
  EXPECT_EQ(names_in(data() / "booking").size(), 1u);
}

TEST_F(BookingIntakeTest, TwoFilesOfEqualContentAreKeptOnce) {
  const fs::path first = pdf("Voucher.pdf", kTravelText);
  const fs::path second = file("Voucher (Kopie).pdf", test::read_file(first));
  // The first check has ended before the second file is added, which makes it certain that the
  // earlier name is the one kept.
  add_and_wait({first});
  add_and_wait({second}, 1);
  const Booking t = trip();
  ASSERT_EQ(t.files.size(), 1u);
  EXPECT_EQ(t.files[0].file_name, "Voucher.pdf");
}

// Only an accepted file makes a later one its twin. Two refused files of equal content both stay,
// each with its own refusal.
TEST_F(BookingIntakeTest, ARefusedTwinDoesNotCount) {
  const fs::path first = pdf("Fest.pdf", kInvitationText);
  add_and_wait({first});
  ASSERT_EQ(trip().files.at(0).state, BookingFileState::Refused);
  add_and_wait({file("Fest2.pdf", test::read_file(first))}, 1);
  ASSERT_EQ(trip().files.size(), 2u);
  EXPECT_EQ(trip().files[1].state, BookingFileState::Refused);
}

// A transfer that stopped after the portal turned one upload away leaves
// that file "refused" with the SHA-256 it was accepted with. Its bytes may
// come again (a corrected booking saved under the same content, a second
// drag): the new file is examined on its own and must not vanish as its
// twin. A third copy is the twin of the ready one and is still dropped.
TEST_F(BookingIntakeTest, AFileThePortalRefusedIsNoTwin) {
  const fs::path first = pdf("Voucher.pdf", kTravelText);
  add_and_wait({first});
  const std::string sha = sha256_hex(test::read_file(first));
  {
    // What the transfer records for an upload the portal did not hold.
    BookingLock t = lock_booking(core());
    ASSERT_EQ(t->files.size(), 1u);
    ASSERT_EQ(t->files[0].sha256, sha);
    t->files[0].state = BookingFileState::Refused;
    t->files[0].message = "Das Dokument wurde vom Portal abgelehnt.";
  }
  save_booking(core());

  add_and_wait({file("Voucher (neu).pdf", test::read_file(first))}, 1);
  Booking t = trip();
  ASSERT_EQ(t.files.size(), 2u);
  EXPECT_EQ(t.files[0].state, BookingFileState::Refused);
  EXPECT_EQ(t.files[0].message, "Das Dokument wurde vom Portal abgelehnt.");
  EXPECT_EQ(t.files[1].file_name, "Voucher (neu).pdf");
  EXPECT_EQ(t.files[1].state, BookingFileState::Ready);
  EXPECT_EQ(t.files[1].sha256, sha);
  EXPECT_FALSE(t.files[1].message);
  // Both entries carry the same SHA-256 and so refer to the same stored file, which must be
  // present for the ready one.
  EXPECT_EQ(test::read_file(booking_file_path(data(), sha)), test::read_file(first));

  // Two checks have ended by now, hence the 2. The entry this file gets is removed again, leaving
  // the count at two.
  add_and_wait({file("Voucher (Kopie).pdf", test::read_file(first))}, 2);
  t = trip();
  ASSERT_EQ(t.files.size(), 2u);
  EXPECT_EQ(t.files[1].file_name, "Voucher (neu).pdf");
}

// ---- take anyway ----

struct TakeAnywayCase {
  const char* name;
  std::function<fs::path(BookingIntakeTest&)> prepare;
  bool taken;
  std::string_view sentence;  // when not taken
};

class TakeAnyway : public BookingIntakeTest, public ::testing::WithParamInterface<TakeAnywayCase> {};

TEST_P(TakeAnyway, OverridesOnlyUnreadableAndNotTravel) {
  const TakeAnywayCase& c = GetParam();
  const fs::path path = c.prepare(*this);
  add_and_wait({path});
  const std::string id = trip().files.at(0).id;
  ASSERT_EQ(trip().files[0].state, BookingFileState::Refused);
  // Every case here must be one that the first check records in the skipped list; the counts after
  // the second attempt build on this single item.
  ASSERT_EQ(skipped().size(), 1u);

  take_anyway(id);
  // The first check is already counted, so 2 is reached only when the second attempt has ended.
  ASSERT_TRUE(finished_.wait_for(2));

  const BookingFile f = trip().files.at(0);
  if (c.taken) {
    EXPECT_EQ(f.state, BookingFileState::Ready);
    EXPECT_EQ(f.sha256, sha256_hex(test::read_file(path)));
    EXPECT_FALSE(f.message);
    EXPECT_TRUE(fs::exists(booking_file_path(data(), *f.sha256)));
    EXPECT_EQ(skipped().size(), 1u) << "the first refusal stays listed, no second one";
  } else {
    EXPECT_EQ(f.state, BookingFileState::Refused);
    EXPECT_EQ(f.message, std::string(c.sentence));
    EXPECT_FALSE(f.overridable);
    // A second refusal is recorded again beside the first, while an accepted file adds nothing.
    EXPECT_EQ(skipped().size(), 2u);
  }
  expect_nothing_held();
}

// The first three cases are of the kinds marked overridable in the refusal table, the others are
// not. take_anyway does not look at that flag, so these others show that the check itself still
// refuses paperwork and lists when asked to take them anyway.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeAnyway,
    ::testing::Values(
        TakeAnywayCase{"ExtractionFailed",
                       [](BookingIntakeTest& f) { return f.file("Kaputt.pdf", pdf_header_then(2'048)); },
                       true,
                       {}},
        TakeAnywayCase{"NoText", [](BookingIntakeTest& f) { return f.pdf("Scan.pdf", ""); }, true, {}},
        TakeAnywayCase{"NotTravel", [](BookingIntakeTest& f) { return f.pdf("Fest.pdf", kInvitationText); }, true, {}},
        TakeAnywayCase{"Payslip", [](BookingIntakeTest& f) { return f.pdf("Mai.pdf", kPayslipText); }, false,
                       kPaperwork},
        TakeAnywayCase{"OrderList", [](BookingIntakeTest& f) { return f.pdf("Mai.pdf", kOrderListText); }, false,
                       kList},
        TakeAnywayCase{"ListByName", [](BookingIntakeTest& f) { return f.pdf("Umsatz 2026.pdf", kTravelText); }, false,
                       kList}),
    [](const ::testing::TestParamInfo<TakeAnywayCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(BookingIntakeTest, TakeAnywayReadsTheFileAgainFromItsSource) {
  const fs::path path = pdf("Fest.pdf", kInvitationText);
  add_and_wait({path});
  // The second attempt has nothing but the source path to go by. With the file gone it ends as not
  // found, which also takes the override away.
  fs::remove(path);
  take_anyway(trip().files.at(0).id);
  ASSERT_TRUE(finished_.wait_for(2));
  const BookingFile f = trip().files.at(0);
  EXPECT_EQ(f.state, BookingFileState::Refused);
  EXPECT_EQ(f.message, std::string(kNotFound));
  EXPECT_FALSE(f.overridable);
}

// ---- the count, the permit and the booking folder while a check runs ----

TEST_F(BookingIntakeTest, CountAndPermitAreHeldWhileTheTextIsRead) {
  worker_.hold();
  (void)add({pdf("Voucher.pdf", kTravelText)});
  // From here on the check is certain to be inside extraction, so it must hold one of the two
  // permits and count as one job.
  worker_.wait_until_entered(1);
  EXPECT_EQ(core().busy().jobs(), 1u);
  EXPECT_EQ(core().intake_permits().available(), 1);
  EXPECT_EQ(trip().files.at(0).state, BookingFileState::Checking);

  worker_.release();
  ASSERT_TRUE(finished_.wait_for(1));
  EXPECT_EQ(trip().files.at(0).state, BookingFileState::Ready);
  expect_nothing_held();
}

TEST_F(BookingIntakeTest, AWaitingCheckIsCountedAndTheFolderIntakeSharesThePermits) {
  auto first = core().intake_permits().acquire();
  auto second = core().intake_permits().acquire();
  ASSERT_TRUE(first.ok() && second.ok());

  (void)add({pdf("Voucher.pdf", kTravelText)});
  // Waits until the check is queued for a permit. It must already count as a job by then, so that
  // a check which is only waiting is not overlooked.
  core().intake_permits().wait_for_waiting(1);
  EXPECT_EQ(core().busy().jobs(), 1u);
  EXPECT_EQ(trip().files.at(0).state, BookingFileState::Checking);

  // One permit is enough for the waiting check to run through.
  first->release();
  ASSERT_TRUE(finished_.wait_for(1));
  EXPECT_EQ(trip().files.at(0).state, BookingFileState::Ready);
  // Given back by hand because expect_nothing_held wants both permits available.
  second->release();
  expect_nothing_held();
}

TEST_F(BookingIntakeTest, AListByNameNeedsNoPermit) {
  auto first = core().intake_permits().acquire();
  auto second = core().intake_permits().acquire();
  ASSERT_TRUE(first.ok() && second.ok());
  // The test holds both permits, so this check can end only if the file name is judged before a
  // permit is asked for. Otherwise the wait would run into its 60 second guard.
  add_and_wait({pdf("Statistik.pdf", kTravelText)});
  EXPECT_EQ(trip().files.at(0).message, std::string(kList));
  EXPECT_EQ(core().busy().jobs(), 0u);
}

TEST_F(BookingIntakeTest, TidyingWaitsForTheCheckThatIsRunning) {
  // 64 characters, the length of a SHA-256 in hex, so it looks like a stored document that no
  // entry of the trip refers to.
  const fs::path stray = booking_file_path(data(), std::string(64, 'e'));
  write_bytes(stray, "left from a trip that is gone");
  worker_.hold();
  const fs::path path = pdf("Voucher.pdf", kTravelText);
  (void)add({path});
  worker_.wait_until_entered(1);

  // Saving would normally clear out the stray file. That it survives here shows tidying being put
  // off while a check is under way; it has to be made up for by the time the check is counted as
  // finished.
  save_booking(core());  // another change of the trip meanwhile
  EXPECT_TRUE(fs::exists(stray));

  worker_.release();
  ASSERT_TRUE(finished_.wait_for(1));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(booking_file_path(data(), sha256_hex(test::read_file(path)))));
}

TEST_F(BookingIntakeTest, AFileRemovedDuringItsCheckLeavesNoTrace) {
  worker_.hold();
  (void)add({pdf("Voucher.pdf", kTravelText)});
  worker_.wait_until_entered(1);
  // Takes the entry away while its check is held. When the check resumes it finds no entry to
  // report to, and must neither store a copy nor bring the file back into the trip.
  lock_booking(core())->files.clear();
  save_booking(core());

  worker_.release();
  ASSERT_TRUE(finished_.wait_for(1));
  EXPECT_TRUE(trip().files.empty());
  EXPECT_TRUE(names_in(data() / "booking").empty());
  EXPECT_EQ(test::read_file(data() / "booking.json"), booking_file_json(Booking{}));
}

// ---- files opened with the program ----

class OpenedFiles : public BookingIntakeTest {
 protected:
  // Clears what pairing and loading have recorded, so the tests see only what handle_opened_files
  // brings about.
  void SetUp() override {
    BookingIntakeTest::SetUp();
    fx_.shell.clear_events();
    fx_.events.clear();
  }
};

TEST_F(OpenedFiles, AreAddedAndTheTripIsShown) {
  LogCapture logs;
  // The tag "B" gives the second document other bytes. Without it the two would be twins and only
  // one would stay.
  handle_opened_files(core(), {pdf("A.pdf", kTravelText), pdf("B.pdf", kTravelText, {0, 2'048}, "B")}, options());
  ASSERT_TRUE(finished_.wait_for(2));
  EXPECT_EQ(trip().files.size(), 2u);
  const auto shown = fx_.shell.events_named("show-booking");
  ASSERT_EQ(shown.size(), 1u);
  // "null" tells the page that there is no refusal to show; a refused add sends its sentence as a
  // JSON string instead.
  EXPECT_EQ(shown[0].payload, "null");
  EXPECT_TRUE(logs.contains(LogLevel::Info, "2 file(s) opened with Tessaro"));
  EXPECT_EQ(fx_.events.count("show_main_window"), 1u);
}

TEST_F(OpenedFiles, ARefusalReachesTheMainPage) {
  // Makes the add fail as a whole, so no check starts and there is nothing to wait for.
  lock_booking(core())->sending = true;
  LogCapture logs;
  handle_opened_files(core(), {pdf("A.pdf", kTravelText)}, options());
  const auto shown = fx_.shell.events_named("show-booking");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload, "\"" + std::string(kSending) + "\"");
  EXPECT_TRUE(logs.contains(LogLevel::Info, "files not added: Die Reise wird gerade"));
}

TEST_F(OpenedFiles, BeforeTheSetupIsFinishedOnlyTheWindowComesUp) {
  // With the setup unfinished the files are dropped and the page hears nothing, yet the window
  // must still come up and the log must say why.
  core().store().lock()->settings.onboarded = false;
  LogCapture logs;
  handle_opened_files(core(), {pdf("A.pdf", kTravelText)}, options());
  EXPECT_TRUE(trip().files.empty());
  EXPECT_TRUE(fx_.shell.events().empty());
  EXPECT_TRUE(logs.contains(LogLevel::Info, "1 opened file(s) not added: the setup is not finished"));
  EXPECT_EQ(fx_.events.count("show_main_window"), 1u);
}

TEST_F(OpenedFiles, NoFilesDoNothing) {
  handle_opened_files(core(), {}, options());
  // Nothing may even have been queued for the shell, which the empty event and call lists alone
  // would not show.
  EXPECT_EQ(fx_.shell.run_posted(), 0);
  EXPECT_TRUE(fx_.events.calls().empty());
  EXPECT_TRUE(fx_.shell.events().empty());
}

}  // namespace
}  // namespace tessaro
