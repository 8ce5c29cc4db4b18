/*
 * Takes single files through the intake of a core that lives in a sandbox and checks how the run
 * ends: dropped with a reason, refused by recognition, accepted into outbox and queue, or closed.
 * A run checks the file first, claims its content key, writes a working copy, has the text read
 * from it and then decides. The tests reach into the middle of a run through the hooks in
 * IntakeOptions. The store sits behind a lock which the runs and the fixture's check methods take
 * themselves, so a test has to let go of it before calling them.
 */
#include "pipeline/intake/intake.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/session.hpp"
#include "core/store.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/intake/leftovers.hpp"
#include "runtime/sha256.hpp"
#include "runtime/time_text.hpp"
#include "runtime/wake_signal.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The fixture enters this as the agency marker in the settings. A travel text that contains it
// belongs to this agency, one that names another agency does not.
constexpr std::string_view kAgency = "Reisebüro Sonnenschein";
// Recognised as a travel document of this agency.
constexpr std::string_view kAgencyTravelText =
    "Buchungsbestätigung\nHotel Seeblick, 7 Nächte\nReisebüro Sonnenschein\n";
// A travel document without this agency's marker.
constexpr std::string_view kForeignTravelText = "Buchungsbestätigung\nHotel Seeblick, 7 Nächte\nReisebüro Regenwolke\n";
// Neither a travel document nor known paperwork, so recognition refuses it as NotTravel.
constexpr std::string_view kInvitationText = "Einladung zum Sommerfest im Garten\n";
// Recognised as payroll paperwork. Such a document has its name withheld even when it comes from
// the booking program's folder.
constexpr std::string_view kPayslipText = "Gehaltsabrechnung März 2026\n";
// The two labels come back as the place of a skipped item, so the refusal table compares against
// them.
constexpr std::string_view kJackLabel = "myJACK Zwischenablage";
constexpr std::string_view kSystemTempLabel = "Temporäre Dateien";

// Bytes that pass the header check, `size` long, with "%PDF-" after `lead`
// bytes; `tag` makes the key unique.
std::string pdf_bytes(std::string_view tag, std::size_t size = 2'048, std::size_t lead = 0) {
  // The size is exact only while lead, header line and tag fit into it: with no lead and the tag
  // "a" that takes 13 bytes, and spaces fill the rest. A longer start is not cut.
  std::string bytes(lead, 'x');
  bytes += "%PDF-1.7\n% ";
  bytes += tag;
  bytes += '\n';
  if (bytes.size() < size) bytes.append(size - bytes.size(), ' ');
  return bytes;
}

// Makes missing folders on the way and replaces an existing file. The stream closes on return, so
// the bytes have reached the file before an intake opens it.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A folder that does not exist, or a plain file in its place, gives an empty list instead of an
// exception. An empty result therefore also covers a work folder or outbox that was not made.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A case's name as the test's name: every sign but letters and digits an "_".
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // gtest wants test names of letters, digits and underscores, unique within a suite. "one byte
  // short of 1,024" becomes "one_byte_short_of_1_024"; two names that differ in signs alone would
  // collide.
  std::string n = info.param.name;
  // The cast is needed because std::isalnum is undefined for negative values, which the bytes of
  // an umlaut are where char is signed.
  std::replace_if(
      n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return n;
}

// The booking program, with its temporary folder and the system's.
class FakeJack final : public Source {
 public:
  FakeJack(fs::path jack_temp, fs::path system_temp)
      : jack_temp_(std::move(jack_temp)), system_temp_(std::move(system_temp)) {}
  [[nodiscard]] std::string_view id() const override { return "myjack"; }
  [[nodiscard]] std::string_view label() const override { return "myJACK"; }
  // Offers both folders with their label and origin, just as the intake meets them in the core's
  // list of sources.
  [[nodiscard]] std::vector<FolderCandidate> folders() const override {
    return {{jack_temp_, std::string(kJackLabel), DocumentOrigin::MyjackTemp},
            {system_temp_, std::string(kSystemTempLabel), DocumentOrigin::SystemTemp}};
  }
  [[nodiscard]] bool matches_process(std::string_view) const override { return false; }
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>&) const override { return {}; }

 private:
  fs::path jack_temp_;
  fs::path system_temp_;
};

// A paired core with four watched folders: the booking program's temporary
// folder, the system's temporary folder, Downloads (switched on) and one own
// folder "Eingang". The text worker is a stand-in that answers `next_text`
// (none: a failed extraction) and counts its calls.
class IntakeTest : public ::testing::Test {
 public:  // the case tables prepare it
  // HOME has to point into the sandbox because the optional "downloads" folder is looked up below
  // it. root() asks fx_, which is declared first and therefore already made.
  IntakeTest() : home_env_("HOME", (root() / "home").native()) {
    fs::create_directories(own_);
    fs::create_directories(downloads_);
    fs::create_directories(jack_);
    fs::create_directories(system_temp_);
    // An unpaired core ends each run with "not active", so the pairing comes before anything else
    // is tested.
    fx_.pair();
    Core& c = core();
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(std::make_unique<FakeJack>(jack_, system_temp_));
    c.set_sources(std::move(sources));
    // Held until the constructor ends. The three settings give recognition its marker, and the
    // intake its own folder and the switched-on Downloads folder.
    auto store = c.store().lock();
    store->settings.markers.agency = {std::string(kAgency)};
    store->settings.watch_folders = {own_.string()};
    store->settings.optional_folders = {"downloads"};
  }

  Core& core() { return fx_.core(); }
  // A subfolder of its own keeps the watched folders apart from the core's files, such as "work",
  // "outbox" and "queue.json", which lie directly in the sandbox.
  [[nodiscard]] fs::path root() const { return fx_.sandbox.path() / "disk"; }

  // The extractor captures the fixture, so a run using these options must end before the fixture
  // goes. That matters for a run on another thread.
  IntakeOptions options() {
    IntakeOptions o;
    // The rules for the temporary folder have to work on the sandbox's folder, not on the one of
    // the machine the test runs on.
    o.temp_folder.temp_folder = system_temp_;
    o.extract = [this](const fs::path& pdf, const fs::path& work_dir) {
      ++extract_calls_;
      EXPECT_EQ(work_dir, fx_.sandbox.path() / "work");
      // The text worker reads the working copy, never the watched file.
      EXPECT_EQ(pdf.parent_path(), work_dir);
      EXPECT_TRUE(fs::exists(pdf));
      // Runs when the working copy exists and the answer does not, so a test can look at the core
      // or change it in the middle of a run.
      if (during_extract_) during_extract_();
      if (!next_text_) return ExtractOutcome::failed("reader exited with exit status: 2");
      return ExtractOutcome::success(*next_text_);
    };
    return o;
  }

  IntakeOutcome take_in(const fs::path& path, DocumentOrigin origin) {
    return intake_file(core(), path, origin, options());
  }

  // Nothing of a run is left holding: both permits free, no job counted,
  // no key claimed.
  void expect_released() {
    EXPECT_EQ(core().intake_permits().available(), 2);
    EXPECT_EQ(core().busy().jobs(), 0u);
    // A claim left behind would make the next run of the same content end with "already handled".
    EXPECT_TRUE(core().store().lock()->intake_claims.empty());
  }

  // Nothing recorded, counted or written; the seen set as the test left it.
  void expect_nothing_recorded(std::size_t seen_before = 0) {
    // The caller must not hold the store's lock, since this takes it for the whole check.
    auto store = core().store().lock();
    EXPECT_TRUE(store->queue.empty());
    EXPECT_TRUE(store->activity.empty());
    EXPECT_TRUE(store->skipped.empty());
    // Some cases put a key into the seen set themselves, so the size is compared with the one from
    // before the run, not with zero.
    EXPECT_EQ(store->seen.size(), seen_before);
    EXPECT_EQ(store->settings.stats.pdf_seen, 0u);
    EXPECT_TRUE(store->settings.folder_stats.empty());
    EXPECT_TRUE(fx_.shell.events().empty());
    // Zero calls show that the run ended before it asked for the text.
    EXPECT_EQ(extract_calls_, 0);
    EXPECT_THAT(entries_of(fx_.sandbox.path() / "work"), ::testing::IsEmpty());
  }

  [[nodiscard]] fs::path outbox() const { return fx_.sandbox.path() / "outbox"; }
  [[nodiscard]] fs::path work() const { return fx_.sandbox.path() / "work"; }

  // Has to stay the first member: HOME and the folder paths below are worked out from its sandbox.
  test::CoreFixture fx_;
  test::ScopedEnv home_env_;
  fs::path own_ = root() / "Eingang";
  fs::path downloads_ = root() / "home" / "Downloads";
  fs::path jack_ = root() / "jack-temp";
  fs::path system_temp_ = root() / "tmp";
  // No value stands for a failed extraction, an empty string for one that succeeded and found no
  // text. Recognition gets to see both situations.
  std::optional<std::string> next_text_ = std::string(kAgencyTravelText);
  // Hooks may lock the store, because the run does not hold it while the text is being read.
  std::function<void()> during_extract_;
  int extract_calls_ = 0;
};

// ---- checks that drop a file ----

struct DropCase {
  const char* name;
  // Prepares the core and returns the path to take in.
  std::function<fs::path(IntakeTest&)> setup;
  std::string text;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
};

// gtest prints the case name through this instead of a dump of the struct's bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class IntakeDrops : public IntakeTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(IntakeDrops, EndsWithItsTextAndRecordsNothing) {
  const DropCase& c = GetParam();
  const fs::path path = c.setup(*this);
  // Taken after the setup, because the setup may itself add a key to the seen set.
  const std::size_t seen_before = core().store().lock()->seen.size();
  const IntakeOutcome out = take_in(path, c.origin);
  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, c.text);
  expect_nothing_recorded(seen_before);
  expect_released();
}

// Writes into the fixture's own watched folder; the name may include a subfolder, which is made as
// needed. Calls that rely on the default bytes produce the same content and so the same key. A
// test that needs two documents has to pass different tags.
fs::path own_pdf(IntakeTest& t, std::string_view name = "Reise.pdf", const std::string& bytes = pdf_bytes("a")) {
  const fs::path p = t.root() / "Eingang" / name;
  write_file(p, bytes);
  return p;
}

// The cases go from the switches through folder, file, size and header to the content key, and the
// expected text tells which check ended the run. The path without a folder shows part of the
// order: no such file exists, yet the answer is "folder not watched", so the folder is judged
// before the file is opened.
INSTANTIATE_TEST_SUITE_P(
    InOrder, IntakeDrops,
    ::testing::Values(DropCase{"unpaired",
                               [](IntakeTest& f) {
                                 // Without a device token the core counts as unpaired.
                                 set_device_token(f.fx_.core(), std::nullopt);
                                 return own_pdf(f);
                               },
                               "not active"},
                      DropCase{"paused",
                               [](IntakeTest& f) {
                                 f.fx_.core().store().lock()->settings.paused = true;
                                 return own_pdf(f);
                               },
                               "not active"},
                      DropCase{"automatic import off",
                               [](IntakeTest& f) {
                                 f.fx_.core().store().lock()->settings.auto_import = false;
                                 return own_pdf(f);
                               },
                               "not active"},
                      DropCase{"folder not on the list",
                               [](IntakeTest& f) {
                                 const fs::path p = f.root() / "Fremd" / "Reise.pdf";
                                 write_file(p, pdf_bytes("a"));
                                 return p;
                               },
                               "folder not watched"},
                      DropCase{"file in a subfolder of a watched folder",
                               [](IntakeTest& f) { return own_pdf(f, "Unterordner/Reise.pdf"); }, "folder not watched"},
                      DropCase{"optional folder switched off",
                               [](IntakeTest& f) {
                                 // The Downloads origin given below does not help: the folder has
                                 // to be on the list at the time of the run.
                                 f.fx_.core().store().lock()->settings.optional_folders.clear();
                                 const fs::path p = f.root() / "home" / "Downloads" / "Reise.pdf";
                                 write_file(p, pdf_bytes("a"));
                                 return p;
                               },
                               "folder not watched", DocumentOrigin::Downloads},
                      DropCase{"path without a folder", [](IntakeTest&) { return fs::path("Reise.pdf"); },
                               "folder not watched"},
                      DropCase{"file gone", [](IntakeTest& f) { return f.root() / "Eingang" / "weg.pdf"; },
                               "No such file or directory"},
                      DropCase{"one byte short of 1,024",
                               [](IntakeTest& f) { return own_pdf(f, "klein.pdf", pdf_bytes("a", 1'023)); },
                               "size 1023 outside limits"},
                      DropCase{"one byte over the limit",
                               [](IntakeTest& f) {
                                 // The limit itself is still allowed: 4,097 bytes are dropped
                                 // here, while 4,096 pass in the Boundaries table.
                                 f.fx_.core().store().lock()->settings.max_file_bytes = 4'096;
                                 return own_pdf(f, "gross.pdf", pdf_bytes("a", 4'097));
                               },
                               "size 4097 outside limits"},
                      DropCase{"header starting at byte 1,020",
                               [](IntakeTest& f) { return own_pdf(f, "versetzt.pdf", pdf_bytes("a", 2'048, 1'020)); },
                               "no PDF header"},
                      DropCase{"key in the seen set",
                               [](IntakeTest& f) {
                                 const std::string bytes = pdf_bytes("bekannt");
                                 {
                                   auto store = f.fx_.core().store().lock();
                                   // The key is entered in both forms, the list and the lookup
                                   // set, which describe the same keys.
                                   store->seen.push_back(sha256_hex(bytes));
                                   store->seen_set.insert(sha256_hex(bytes));
                                 }
                                 return own_pdf(f, "Reise.pdf", bytes);
                               },
                               "already handled"},
                      DropCase{"key recently refused",
                               [](IntakeTest& f) {
                                 const std::string bytes = pdf_bytes("abgelehnt");
                                 // Refused keys stand in a list of the core, outside the store and
                                 // its seen set, so this case leaves the seen set empty.
                                 f.fx_.core().recently_refused().lock()->push_back(sha256_hex(bytes));
                                 return own_pdf(f, "Reise.pdf", bytes);
                               },
                               "already handled"}),
    case_name<DropCase>);

// ---- what passes the checks ----

struct PassCase {
  const char* name;
  std::function<fs::path(IntakeTest&)> setup;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class IntakePasses : public IntakeTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(IntakePasses, IsQueued) {
  const IntakeOutcome out = take_in(GetParam().setup(*this), DocumentOrigin::WatchedFolder);
  EXPECT_EQ(out.end, IntakeEnd::Accepted) << out.text;
  EXPECT_EQ(core().store().lock()->queue.size(), 1u);
  expect_released();
}

// The counterparts of the dropped sizes and header positions: 1,024 bytes against 1,023, the limit
// against one byte more, offset 1,019 against 1,020. The two link cases show that folders are
// matched by where they really lie, whichever side is spelled through the link.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, IntakePasses,
    ::testing::Values(PassCase{"exactly 1,024 bytes",
                               [](IntakeTest& f) { return own_pdf(f, "a.pdf", pdf_bytes("a", 1'024)); }},
                      PassCase{"exactly the limit",
                               [](IntakeTest& f) {
                                 f.fx_.core().store().lock()->settings.max_file_bytes = 4'096;
                                 return own_pdf(f, "a.pdf", pdf_bytes("a", 4'096));
                               }},
                      PassCase{"header starting at byte 1,019",
                               [](IntakeTest& f) { return own_pdf(f, "a.pdf", pdf_bytes("a", 2'048, 1'019)); }},
                      PassCase{"folder listed through a link, file by its real folder",
                               [](IntakeTest& f) {
                                 const fs::path link = f.root() / "Verknuepft";
                                 fs::create_directory_symlink(f.root() / "Eingang", link);
                                 // Replaces the list, so the real folder is watched through the
                                 // link alone.
                                 f.fx_.core().store().lock()->settings.watch_folders = {link.string()};
                                 return own_pdf(f);
                               }},
                      PassCase{"folder listed by its real path, file through a link",
                               [](IntakeTest& f) {
                                 const fs::path link = f.root() / "Verknuepft";
                                 fs::create_directory_symlink(f.root() / "Eingang", link);
                                 own_pdf(f);
                                 // The bytes were written in the real folder; this path reaches
                                 // the same file by way of the link.
                                 return link / "Reise.pdf";
                               }}),
    case_name<PassCase>);

// ---- accepted ----

TEST_F(IntakeTest, AnAcceptedDocumentGoesToTheOutboxAndTheQueue) {
  // The key is the SHA-256 of the content. It names the file in the outbox and links it to queue,
  // seen set and log line, whatever the document was called.
  const std::string bytes = pdf_bytes("reise");
  const std::string key = sha256_hex(bytes);
  const fs::path path = own_pdf(*this, "Reise Meier.pdf", bytes);
  // Access and modification time, in that order. 1,767,225,600 seconds and 250,000,000 nanoseconds
  // have to arrive in the queue item as 1,767,225,600,250 milliseconds.
  struct timespec times[2] = {{1'767'225'600, 250'000'000}, {1'767'225'600, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Has to exist before the run, or the run's log line would not be caught.
  LogCapture log;

  const IntakeOutcome out = take_in(path, DocumentOrigin::WatchedFolder);

  ASSERT_EQ(out.end, IntakeEnd::Accepted) << out.text;
  EXPECT_EQ(out.key, key);
  // The outbox holds the exact bytes under the key. The original file name lives on in the queue
  // item alone.
  EXPECT_EQ(test::read_file(outbox() / (key + ".pdf")), bytes);
  EXPECT_THAT(entries_of(work()), ::testing::IsEmpty());
  EXPECT_TRUE(fs::exists(path)) << "the watched file is never touched";

  {
    // The block ends the lock before expect_released() at the end of the test takes it again.
    auto store = core().store().lock();
    ASSERT_EQ(store->queue.size(), 1u);
    const QueueItem& item = store->queue.front();
    // The shape of a random UUID: the third group begins with the version 4, the fourth with 8, 9,
    // a or b.
    EXPECT_TRUE(
        std::regex_match(item.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(item.sha256, key);
    EXPECT_EQ(item.file_name, "Reise Meier.pdf");
    EXPECT_EQ(item.origin, "watched-folder");
    EXPECT_EQ(item.detected_at, rfc3339_now(fx_.clock));
    EXPECT_EQ(item.file, key + ".pdf");
    EXPECT_EQ(item.attempts, 0u);
    EXPECT_EQ(item.next_attempt_at, 0);
    EXPECT_EQ(item.folder, own_.string());
    EXPECT_EQ(item.file_time, 1'767'225'600'250);
    EXPECT_EQ(item.window_auftrag, std::nullopt);

    ASSERT_EQ(store->activity.size(), 1u);
    const ActivityItem& entry = store->activity.front();
    // Queue item and activity entry share id and time, which ties the entry to its document.
    EXPECT_EQ(entry.id, item.id);
    EXPECT_EQ(entry.at, item.detected_at);
    EXPECT_EQ(entry.file_name, "Reise Meier.pdf");
    EXPECT_EQ(entry.status, ActivityStatus::Queued);
    EXPECT_EQ(entry.message, "Wird übertragen.");
    EXPECT_EQ(entry.trip, std::nullopt);

    EXPECT_TRUE(store->seen_set.contains(key));
    EXPECT_EQ(store->settings.stats.pdf_seen, 1u);
    EXPECT_EQ(store->settings.stats.recognized, 1u);
    EXPECT_EQ(store->settings.stats.unrecognized, 0u);
    // The folder is counted under its path as text, next to the overall numbers above.
    EXPECT_EQ(store->settings.folder_stats.at(own_.string()).seen, 1u);
    EXPECT_EQ(store->settings.folder_stats.at(own_.string()).recognized, 1u);
    EXPECT_TRUE(store->skipped.empty());
  }

  // Both files have to carry the key when the run ends: the queue so that the document is not lost
  // with the process, the seen list so that the original is not taken a second time.
  EXPECT_THAT(test::read_file(fx_.sandbox.path() / "queue.json"), ::testing::HasSubstr(key));
  EXPECT_THAT(test::read_file(fx_.sandbox.path() / "seen.json"), ::testing::HasSubstr(key));
  EXPECT_EQ(fx_.shell.events_named("activity").size(), 1u);
  EXPECT_FALSE(fx_.shell.events_named("state-changed").empty());
  EXPECT_EQ(fx_.events.count("wake_upload_worker"), 1u) << "the upload worker was woken";
  // The log names a document by the first 12 hex digits of its key.
  EXPECT_TRUE(log.contains(LogLevel::Info, "PDF " + key.substr(0, 12) + " recognised (watched-folder)"));
  EXPECT_EQ(extract_calls_, 1);
  expect_released();
}

struct AcceptCase {
  const char* name;
  // Chooses the folder and the origin together, so the two cannot contradict each other within a
  // case.
  bool booking_program_temp;
  const char* file_name;
  std::optional<std::string> text;  // none: extraction failed
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class IntakeAccepts : public IntakeTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(IntakeAccepts, QueuesWithItsOrigin) {
  const AcceptCase& c = GetParam();
  next_text_ = c.text;
  const fs::path path = (c.booking_program_temp ? jack_ : own_) / c.file_name;
  // The case name serves as the tag, which gives each case content of its own.
  write_file(path, pdf_bytes(c.name));
  const DocumentOrigin origin = c.booking_program_temp ? DocumentOrigin::MyjackTemp : DocumentOrigin::WatchedFolder;

  const IntakeOutcome out = take_in(path, origin);

  ASSERT_EQ(out.end, IntakeEnd::Accepted) << out.text;
  auto store = core().store().lock();
  ASSERT_EQ(store->queue.size(), 1u);
  EXPECT_EQ(store->queue.front().origin, document_origin_name(origin));
  EXPECT_EQ(store->queue.front().folder, (c.booking_program_temp ? jack_ : own_).string());
  EXPECT_EQ(store->settings.stats.recognized, 1u);
}

// The first two cases pass through their text, the last two through their file name: once after a
// failed extraction, once after one that found no text.
INSTANTIATE_TEST_SUITE_P(Recognition, IntakeAccepts,
                         ::testing::Values(AcceptCase{"agency_document_from_an_own_folder", false, "Reise.pdf",
                                                      std::string(kAgencyTravelText)},
                                           // The booking program's own folder needs no agency marker.
                                           AcceptCase{"travel_document_without_marker_from_the_booking_program", true,
                                                      "Reise.pdf", std::string(kForeignTravelText)},
                                           // Lenient: a document name of the booking program is trusted unread.
                                           AcceptCase{"unreadable_document_name_from_the_booking_program", true,
                                                      "Rechnung - Auftrag 123456.pdf", std::nullopt},
                                           AcceptCase{"empty_text_under_a_document_name_from_the_booking_program", true,
                                                      "##V4711##.pdf", std::string()}),
                         case_name<AcceptCase>);

// The switches are asked at the start of a run. Pausing in the middle lets the current document
// through, and the next run ends with "not active".
TEST_F(IntakeTest, PausingDuringTheRunDoesNotStopIt) {
  during_extract_ = [this] { core().store().lock()->settings.paused = true; };
  EXPECT_EQ(take_in(own_pdf(*this), DocumentOrigin::WatchedFolder).end, IntakeEnd::Accepted);
  EXPECT_EQ(take_in(own_pdf(*this, "Zweite.pdf", pdf_bytes("b")), DocumentOrigin::WatchedFolder).text, "not active");
}

// ---- refused by recognition ----

enum class Where { Own, Downloads, BookingProgramTemp, SystemTemp };

// Describes a file that passes the checks but is turned down by recognition, and what the skipped
// item may tell about it.
struct RefuseCase {
  const char* name;
  Where where;
  const char* file_name;
  std::optional<std::string> text;  // none: extraction failed
  SkippedReason reason;
  std::optional<DocumentKind> kind;
  // For the booking program's and the system's temporary folder this is the label, for the other
  // folders the last part of the path, such as "Eingang".
  std::optional<std::string> place;
  // In the table a name is kept just for files from the booking program's folder, and there not
  // for payslips and lists. Names from elsewhere stay out of the record.
  bool keeps_name;
  // False where the file name alone decides, so that the text worker must not have been called.
  bool extracted = true;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class IntakeRefuses : public IntakeTest, public ::testing::WithParamInterface<RefuseCase> {
 protected:
  [[nodiscard]] std::pair<fs::path, DocumentOrigin> folder_of(Where where) const {
    switch (where) {
      case Where::Own: return {own_, DocumentOrigin::WatchedFolder};
      case Where::Downloads: return {downloads_, DocumentOrigin::Downloads};
      case Where::BookingProgramTemp: return {jack_, DocumentOrigin::MyjackTemp};
      case Where::SystemTemp: return {system_temp_, DocumentOrigin::SystemTemp};
    }
    return {own_, DocumentOrigin::WatchedFolder};
  }
};

// A refusal still leaves a full trace: skipped item, counters, event, log line and remembered key.
// Nothing may stay in work or outbox.
TEST_P(IntakeRefuses, RecordsASkippedItemAndRemembersTheKey) {
  const RefuseCase& c = GetParam();
  next_text_ = c.text;
  const auto [folder, origin] = folder_of(c.where);
  const std::string bytes = pdf_bytes(c.name);
  const std::string key = sha256_hex(bytes);
  const fs::path path = folder / c.file_name;
  write_file(path, bytes);
  LogCapture log;

  const IntakeOutcome out = take_in(path, origin);

  ASSERT_EQ(out.end, IntakeEnd::Refused) << out.text;
  ASSERT_TRUE(out.refusal.has_value());
  EXPECT_EQ(out.refusal->reason, c.reason);
  EXPECT_EQ(extract_calls_, c.extracted ? 1 : 0);
  EXPECT_THAT(entries_of(work()), ::testing::IsEmpty()) << "the working copy is removed";
  EXPECT_THAT(entries_of(outbox()), ::testing::IsEmpty());

  SkippedItem item;
  {
    auto store = core().store().lock();
    ASSERT_EQ(store->skipped.size(), 1u);
    // Copied out so that file and event can be compared with it after the lock is gone.
    item = store->skipped.front();
    EXPECT_EQ(item.reason, c.reason);
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.place, c.place);
    EXPECT_EQ(item.file_name, c.keeps_name ? std::optional<std::string>(c.file_name) : std::nullopt);
    EXPECT_EQ(item.at, rfc3339_now(fx_.clock));
    EXPECT_TRUE(store->queue.empty());
    // A refused key must not enter the seen set. It goes to the recently refused list instead,
    // which can be cleared so that the document gets another chance.
    EXPECT_FALSE(store->seen_set.contains(key));
    EXPECT_EQ(store->settings.stats.pdf_seen, 1u);
    EXPECT_EQ(store->settings.stats.unrecognized, 1u);
    EXPECT_EQ(store->settings.stats.recognized, 0u);
    EXPECT_EQ(store->settings.folder_stats.at(folder.string()).seen, 1u);
  }

  // New keys are added at the end, which is also what the limit of 500 relies on when it drops
  // from the front.
  EXPECT_EQ(core().recently_refused().lock()->back(), key);
  EXPECT_THAT(test::read_file(fx_.sandbox.path() / "skipped.json"), ::testing::HasSubstr(item.id));
  const auto events = fx_.shell.events_named("skipped");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same JSON as the item serialised here, so the interface needs no second
  // lookup.
  EXPECT_EQ(events[0].payload, skipped_item_json(item));
  EXPECT_TRUE(log.contains(LogLevel::Info, "PDF " + key.substr(0, 12) + " is not a booking document of this agency (" +
                                               std::string(skipped_reason_log_name(c.reason)) + ")"));
  expect_released();
}

// The cases pair text and folder to reach each reason. In the case refused by name the extractor
// would answer with a perfectly good travel text, so a run that read the file would be accepted
// and fail the test.
INSTANTIATE_TEST_SUITE_P(
    Recognition, IntakeRefuses,
    ::testing::Values(
        RefuseCase{"not_travel_from_Downloads", Where::Downloads, "Einladung.pdf", std::string(kInvitationText),
                   SkippedReason::NotTravel, std::nullopt, "Downloads", false},
        RefuseCase{"not_travel_from_the_booking_program_keeps_its_name", Where::BookingProgramTemp, "Einladung.pdf",
                   std::string(kInvitationText), SkippedReason::NotTravel, std::nullopt, std::string(kJackLabel), true},
        RefuseCase{"payslip_from_the_booking_program_stays_nameless", Where::BookingProgramTemp, "Lohn.pdf",
                   std::string(kPayslipText), SkippedReason::Paperwork, DocumentKind::Payroll, std::string(kJackLabel),
                   false},
        RefuseCase{"unreadable_from_an_own_folder", Where::Own, "Scan.pdf", std::nullopt, SkippedReason::Unreadable,
                   std::nullopt, "Eingang", false},
        RefuseCase{"unreadable_from_the_booking_program_keeps_its_name", Where::BookingProgramTemp, "Scan.pdf",
                   std::nullopt, SkippedReason::Unreadable, std::nullopt, std::string(kJackLabel), true},
        // Lenient only in the booking program's own folder.
        RefuseCase{"document_name_elsewhere_is_not_trusted", Where::Own, "Rechnung - Auftrag 123456.pdf", std::nullopt,
                   SkippedReason::Unreadable, std::nullopt, "Eingang", false},
        RefuseCase{"other_agency_from_the_system_temporary_folder", Where::SystemTemp, "Reise.pdf",
                   std::string(kForeignTravelText), SkippedReason::OtherAgency, std::nullopt,
                   std::string(kSystemTempLabel), false},
        // Never read: the name alone refuses it.
        RefuseCase{"list_by_name", Where::BookingProgramTemp, "OP-Liste Mai.pdf", std::string(kAgencyTravelText),
                   SkippedReason::List, std::nullopt, std::string(kJackLabel), false, false}),
    case_name<RefuseCase>);

// A kill between the batch's queue.json and its seen.json leaves the
// document queued but not seen. The start puts that right before any intake
// runs, so the original, still in its folder, is not queued a second time.
TEST_F(IntakeTest, ADocumentQueuedBeforeAKillIsNotQueuedAgainAfterTheStart) {
  // Accepts a document, empties seen.json, loads the store from the files again and lets the
  // clean-up run, all before the same file is offered a second time.
  const fs::path path = own_pdf(*this);
  ASSERT_EQ(take_in(path, DocumentOrigin::WatchedFolder).end, IntakeEnd::Accepted);
  const std::string key = core().store().lock()->queue.at(0).sha256;

  // The files as the kill left them, read as the next start reads them.
  { std::ofstream(fx_.sandbox.path() / "seen.json") << "[]"; }
  *core().store().lock() = load_store_files(fx_.sandbox.path());
  // Both checks make sure of the starting point, queued but not seen. Were the key still in the
  // seen set, the "already handled" below would prove nothing about the clean-up.
  ASSERT_EQ(core().store().lock()->queue.size(), 1u);
  ASSERT_FALSE(core().store().lock()->seen_set.contains(key));
  (void)clean_up_leftovers(core());

  const IntakeOutcome out = take_in(path, DocumentOrigin::WatchedFolder);
  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, "already handled");
  EXPECT_EQ(core().store().lock()->queue.size(), 1u);
  // The queue item still refers to this file, so the clean-up has to leave it in place.
  EXPECT_TRUE(fs::exists(outbox() / (key + ".pdf")));
  expect_released();
}

// The second run has the same bytes under another name and in another folder, and is known by its
// key alone. It adds no second skipped item. Once the list is cleared, the same file is read and
// refused anew.
TEST_F(IntakeTest, ARefusedKeyIsAlreadyHandledUntilTheRefusedListIsCleared) {
  next_text_ = std::string(kInvitationText);
  const std::string bytes = pdf_bytes("einladung");
  ASSERT_EQ(take_in(own_pdf(*this, "Einladung.pdf", bytes), DocumentOrigin::WatchedFolder).end, IntakeEnd::Refused);

  // The same content in another folder.
  const fs::path again = downloads_ / "Einladung (1).pdf";
  write_file(again, bytes);
  EXPECT_EQ(take_in(again, DocumentOrigin::Downloads).text, "already handled");
  EXPECT_EQ(core().store().lock()->skipped.size(), 1u);

  clear_recently_refused(core());
  EXPECT_EQ(take_in(again, DocumentOrigin::Downloads).end, IntakeEnd::Refused);
  EXPECT_EQ(core().store().lock()->skipped.size(), 2u);
  // Three runs, two extractions: the one in the middle ended at the key.
  EXPECT_EQ(extract_calls_, 2);
}

TEST_F(IntakeTest, TheRecentlyRefusedListKeepsTheNewest500) {
  next_text_ = std::string(kInvitationText);
  {
    // The block gives the list's lock back before the run, which has to add its own key to the
    // list.
    auto refused = core().recently_refused().lock();
    for (int i = 0; i < 500; ++i) refused->push_back("old-" + std::to_string(i));
  }
  ASSERT_EQ(take_in(own_pdf(*this), DocumentOrigin::WatchedFolder).end, IntakeEnd::Refused);
  auto refused = core().recently_refused().lock();
  EXPECT_EQ(refused->size(), 500u);
  // With 500 entries in place the new key is number 501, so "old-0" is dropped and "old-1" moves
  // to the front.
  EXPECT_EQ(refused->front(), "old-1");
  EXPECT_EQ(refused->back(), sha256_hex(pdf_bytes("a")));
}

// ---- what a run holds ----

TEST_F(IntakeTest, ARunHoldsOnePermitAndCountsAsOneJob) {
  // Looks at the core from inside the run: one of the two permits is taken and one job is counted.
  during_extract_ = [this] {
    EXPECT_EQ(core().intake_permits().available(), 1);
    EXPECT_EQ(core().busy().jobs(), 1u);
  };
  EXPECT_EQ(take_in(own_pdf(*this), DocumentOrigin::WatchedFolder).end, IntakeEnd::Accepted);
  // Without this check the test would also pass if the hook, and with it the expectations inside,
  // had not run.
  EXPECT_EQ(extract_calls_, 1);
  expect_released();
}

// A closed gate is an end of its own, not a drop, and comes before the file leaves any trace.
TEST_F(IntakeTest, ClosedPermitsEndTheRunAtOnce) {
  core().intake_permits().close();
  const IntakeOutcome out = take_in(own_pdf(*this), DocumentOrigin::WatchedFolder);
  EXPECT_EQ(out.end, IntakeEnd::Closed);
  EXPECT_EQ(core().busy().jobs(), 0u);
  expect_nothing_recorded();
}

TEST_F(IntakeTest, TwoIntakesOfTheSameBytesAtOnceQueueOne) {
  const std::string bytes = pdf_bytes("doppelt");
  const fs::path first = own_pdf(*this, "Reise.pdf", bytes);
  const fs::path second = downloads_ / "Reise.pdf";
  write_file(second, bytes);

  // The second arrives while the first is in its text extraction, past its
  // duplicate check and with its working copy written.
  std::optional<IntakeOutcome> second_out;
  int second_extracts = 0;
  // The second run happens inside the first one's extraction, on the same thread. That works
  // because there are two permits and the first run does not hold the store's lock here. With a
  // single permit the second would wait for the first for good.
  during_extract_ = [&] {
    // Options of its own, as those of the fixture would call during_extract_ again if the second
    // run came as far as its extraction.
    IntakeOptions o;
    o.extract = [&](const fs::path&, const fs::path&) {
      ++second_extracts;
      return ExtractOutcome::success(std::string(kAgencyTravelText));
    };
    second_out = intake_file(core(), second, DocumentOrigin::Downloads, o);
  };

  EXPECT_EQ(take_in(first, DocumentOrigin::WatchedFolder).end, IntakeEnd::Accepted);
  ASSERT_TRUE(second_out.has_value());
  EXPECT_EQ(second_out->end, IntakeEnd::Dropped);
  // The first run's key is not in the seen set yet, so it is the claim that turns the second run
  // away.
  EXPECT_EQ(second_out->text, "already handled");
  EXPECT_EQ(second_extracts, 0);
  {
    auto store = core().store().lock();
    EXPECT_EQ(store->queue.size(), 1u);
    // A run dropped as a duplicate is not counted as a seen PDF.
    EXPECT_EQ(store->settings.stats.pdf_seen, 1u);
  }
  expect_released();
}

// The seen set is asked again when the document is about to be recorded, not just at the start. A
// run that loses there has to take back what it has written and must not wake the upload worker.
TEST_F(IntakeTest, ContentMarkedSeenDuringTheRunLeavesNothingInTheOutbox) {
  const std::string bytes = pdf_bytes("reise");
  const std::string key = sha256_hex(bytes);
  // The transfer of a trip with the same content marks it seen while this
  // run is past its claim.
  during_extract_ = [&] { remember_seen(*core().store().lock(), key); };

  const IntakeOutcome out = take_in(own_pdf(*this, "Reise.pdf", bytes), DocumentOrigin::WatchedFolder);

  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, "already handled");
  EXPECT_THAT(entries_of(outbox()), ::testing::IsEmpty());
  EXPECT_THAT(entries_of(work()), ::testing::IsEmpty());
  {
    auto store = core().store().lock();
    EXPECT_TRUE(store->queue.empty());
    EXPECT_TRUE(store->activity.empty());
    EXPECT_EQ(store->settings.stats.recognized, 0u);
    // at() would throw without an entry, so this also shows that the folder was counted as having
    // given a PDF, though not a recognised one.
    EXPECT_EQ(store->settings.folder_stats.at(own_.string()).recognized, 0u);
  }
  EXPECT_EQ(fx_.events.count("wake_upload_worker"), 0u);
  expect_released();
}

TEST_F(IntakeTest, AFailedRunLetsGoOfItsKey) {
  // "work" cannot be made: the run ends after its key was claimed.
  write_file(work(), "kein Ordner");
  const fs::path path = own_pdf(*this);
  const IntakeOutcome out = take_in(path, DocumentOrigin::WatchedFolder);
  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_FALSE(out.text.empty());
  expect_released();

  fs::remove(work());
  // The second run of the same bytes is the real proof: a claim still held would end it with
  // "already handled".
  EXPECT_EQ(take_in(path, DocumentOrigin::WatchedFolder).end, IntakeEnd::Accepted);
}

// The size is checked twice. 4,000 bytes pass the limit of 4,096, then the hook appends 200, and
// the run has to notice the 4,200 instead of reading on without a bound.
TEST_F(IntakeTest, AFileThatGrowsAfterTheSizeCheckIsNotReadWhole) {
  core().store().lock()->settings.max_file_bytes = 4'096;
  const fs::path path = own_pdf(*this, "Reise.pdf", pdf_bytes("a", 4'000));
  IntakeOptions o = options();
  // Called between the first size check and the reading, the moment at which another program could
  // still be writing.
  o.before_read = [](const fs::path& p) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << std::string(200, 'z');
  };

  const IntakeOutcome out = intake_file(core(), path, DocumentOrigin::WatchedFolder, o);

  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, "size 4200 outside limits");
  expect_nothing_recorded();
  expect_released();
}

TEST_F(IntakeTest, TheSystemTemporaryFolderOnlyGivesTheUsersOwnFiles) {
  // Changing a file's owner needs root. The test then is root itself, and a file given to another
  // id is foreign to it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const fs::path foreign = system_temp_ / "Reise.pdf";
  write_file(foreign, pdf_bytes("fremd"));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  const IntakeOutcome out = take_in(foreign, DocumentOrigin::SystemTemp);
  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, "owned by another user");
  expect_nothing_recorded();

  // The booking program's own folder is this user's alone; its files are
  // taken whoever owns them.
  const fs::path jack_file = jack_ / "Reise.pdf";
  // The same bytes as in the first part. They are not a duplicate, because the earlier run was
  // dropped before its key was recorded.
  write_file(jack_file, pdf_bytes("fremd"));
  ASSERT_EQ(::chown(jack_file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(take_in(jack_file, DocumentOrigin::MyjackTemp).end, IntakeEnd::Accepted);
  expect_released();
}

// ---- below the system's temporary folder ----

// Another user may write there. The owner another user would have is
// claimed through the owner seam: as root a test cannot rely on file modes.
struct TempCase {
  const char* name;
  // Prepares the file below the temporary folder; gives it and the inode
  // whose owner is claimed to be someone else (0: none).
  std::function<std::pair<fs::path, ino_t>(IntakeTest&, const fs::path& jack)> setup;
  // Doubles as the switch between the two outcomes: a text is the expected reason for a drop, null
  // means the file is accepted.
  const char* dropped;  // none: accepted
};

void PrintTo(const TempCase& c, std::ostream* os) { *os << c.name; }

// Uses lstat, so a link gives its own inode and not that of its target.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class BelowTheTemporaryFolder : public IntakeTest, public ::testing::WithParamInterface<TempCase> {};

// Whatever lies below the temporary folder is taken only if the file and the folders on the way to
// it belong to the user and none of them is a link. The drop is final, not transient, since
// another try would meet the same situation.
TEST_P(BelowTheTemporaryFolder, TakesOnlyTheUsersOwnFilesReachedWithoutALink) {
  // The booking program's folder below the temporary folder, as it lies.
  const fs::path jack = system_temp_ / "Bewotec" / "myjack";
  fs::create_directories(jack);
  {
    std::vector<std::unique_ptr<Source>> sources;
    // Takes the place of the fixture's source, whose folder lies beside the temporary folder and
    // not below it.
    sources.push_back(std::make_unique<FakeJack>(jack, system_temp_));
    core().set_sources(std::move(sources));
  }
  const auto [path, foreign] = GetParam().setup(*this, jack);
  IntakeOptions o = options();
  // The inode is copied into the lambda under its own name, because a structured binding cannot be
  // captured directly before C++20. No real file has the inode 0, so with 0 nothing is claimed to
  // be foreign.
  o.temp_folder.owner_of = [foreign = foreign](const struct stat& st) {
    return st.st_ino == foreign ? uid_t{4242} : st.st_uid;
  };
  // The origin follows from where the file lies: directly in the temporary folder it is the
  // system's, deeper it is the booking program's.
  const DocumentOrigin origin =
      path.parent_path() == system_temp_ ? DocumentOrigin::SystemTemp : DocumentOrigin::MyjackTemp;

  const IntakeOutcome out = intake_file(core(), path, origin, o);
  if (GetParam().dropped == nullptr) {
    EXPECT_EQ(out.end, IntakeEnd::Accepted) << out.text;
  } else {
    EXPECT_EQ(out.end, IntakeEnd::Dropped);
    EXPECT_EQ(out.text, GetParam().dropped);
    EXPECT_FALSE(out.transient);
    expect_nothing_recorded();
  }
  expect_released();
}

// Two different texts stand for links. A link in the file's place gives the text of ELOOP, a link
// in the place of a folder on the way that of ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Table, BelowTheTemporaryFolder,
    ::testing::Values(TempCase{"own file in the booking programs folder",
                               [](IntakeTest&, const fs::path& jack) {
                                 write_file(jack / "Reise.pdf", pdf_bytes("a"));
                                 return std::pair{jack / "Reise.pdf", ino_t{0}};
                               },
                               nullptr},
                      TempCase{"own file in the temporary folder itself",
                               [](IntakeTest& f, const fs::path&) {
                                 write_file(f.system_temp_ / "Reise.pdf", pdf_bytes("a"));
                                 return std::pair{f.system_temp_ / "Reise.pdf", ino_t{0}};
                               },
                               nullptr},
                      // Planted by someone else, pointing at this user's own document.
                      TempCase{"a link in the temporary folder",
                               [](IntakeTest& f, const fs::path&) {
                                 // The target belongs to the user, so a check of the target's
                                 // owner would let it pass. It is the link itself that has to stop
                                 // the run.
                                 fs::create_symlink(own_pdf(f), f.system_temp_ / "Reise.pdf");
                                 return std::pair{f.system_temp_ / "Reise.pdf", ino_t{0}};
                               },
                               "Too many levels of symbolic links"},
                      TempCase{"a link in the booking programs folder",
                               [](IntakeTest& f, const fs::path& jack) {
                                 fs::create_symlink(own_pdf(f), jack / "Reise.pdf");
                                 return std::pair{jack / "Reise.pdf", ino_t{0}};
                               },
                               "Too many levels of symbolic links"},
                      TempCase{"a linked folder on the way",
                               [](IntakeTest& f, const fs::path& jack) {
                                 const fs::path elsewhere = f.root() / "elsewhere";
                                 fs::create_directories(elsewhere);
                                 write_file(elsewhere / "Reise.pdf", pdf_bytes("a"));
                                 // The real folder has to go first, because a link cannot be made
                                 // under a name that exists.
                                 fs::remove_all(jack);
                                 fs::create_directory_symlink(elsewhere, jack);
                                 return std::pair{jack / "Reise.pdf", ino_t{0}};
                               },
                               "Not a directory"},
                      TempCase{"a file of another user in the booking programs folder",
                               [](IntakeTest&, const fs::path& jack) {
                                 write_file(jack / "Reise.pdf", pdf_bytes("a"));
                                 return std::pair{jack / "Reise.pdf", inode_of(jack / "Reise.pdf")};
                               },
                               "owned by another user"},
                      TempCase{"a file of another user in the temporary folder",
                               [](IntakeTest& f, const fs::path&) {
                                 write_file(f.system_temp_ / "Reise.pdf", pdf_bytes("a"));
                                 return std::pair{f.system_temp_ / "Reise.pdf", inode_of(f.system_temp_ / "Reise.pdf")};
                               },
                               "owned by another user"},
                      TempCase{"a folder of another user on the way",
                               [](IntakeTest&, const fs::path& jack) {
                                 write_file(jack / "Reise.pdf", pdf_bytes("a"));
                                 // File and innermost folder are the user's own here, and the
                                 // owner of the folder above them is claimed to be another.
                                 // Looking at the last folder alone would not catch it.
                                 return std::pair{jack / "Reise.pdf", inode_of(jack.parent_path())};
                               },
                               "folder owned by another user"}),
    case_name<TempCase>);

// ---- in a watched folder that others may write into ----

// The office's own folder "Eingang", made shared (or not) by its mode, its
// group or a claimed owner. Who owns a file or folder is claimed through
// the owner seam, and the user's group is the rules' own: as root a test
// cannot rely on file modes to stand for another user.
struct SharedCase {
  // Describes the watched folder by mode, owner and group, and the file put into it. Together they
  // tell whether others can write there, which decides how strict the run is.
  const char* name;
  mode_t folder_mode;
  bool folder_of_another_user;
  bool group_of_another = false;  // the folder's group is not the user's own
  // Puts the file into the folder; gives it and whether it is claimed to be
  // another user's.
  std::function<std::pair<fs::path, bool>(IntakeTest&)> setup;
  const char* dropped = nullptr;  // none: accepted
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class InAWatchedFolder : public IntakeTest, public ::testing::WithParamInterface<SharedCase> {};

std::pair<fs::path, bool> own_file(IntakeTest& f) { return {own_pdf(f), false}; }
// Writes the same file as own_file; only the flag differs, and it makes the test claim another
// owner for it.
std::pair<fs::path, bool> others_file(IntakeTest& f) { return {own_pdf(f), true}; }
// Another user's link to one of this user's own PDFs, which only the user
// may read.
std::pair<fs::path, bool> link_to_own_file(IntakeTest& f) {
  // Lies in a folder that is not watched, so the link is the one way by which an intake could
  // reach it.
  const fs::path target = f.root() / "Privat" / "Reise-privat.pdf";
  write_file(target, pdf_bytes("privat"));
  const fs::path link = f.root() / "Eingang" / "Reise.pdf";
  fs::create_symlink(target, link);
  // False, since the link is not claimed to be foreign: a drop in this case comes from the rule
  // about links and not from the one about owners.
  return {link, false};
}

TEST_P(InAWatchedFolder, OthersMayWriteIntoTakesOnlyTheUsersOwnFilesAndNoLinks) {
  const SharedCase& c = GetParam();
  const auto [path, foreign_file] = c.setup(*this);
  // Set after the setup has written its file, and set explicitly, so the umask has no say in the
  // mode.
  fs::permissions(own_, static_cast<fs::perms>(c.folder_mode));
  const ino_t folder = inode_of(own_);
  // Zero means that no file is foreign; the claim below asks for it before it compares inodes.
  const ino_t file = foreign_file ? inode_of(path) : 0;
  IntakeOptions o = options();
  // Captures by reference, which holds because intake_file() finishes within this test body.
  o.temp_folder.owner_of = [&](const struct stat& st) {
    const bool foreign = (st.st_ino == folder && c.folder_of_another_user) || (file != 0 && st.st_ino == file);
    return foreign ? uid_t{4242} : st.st_uid;
  };
  struct stat folder_st {};
  ASSERT_EQ(::stat(own_.c_str(), &folder_st), 0);
  // Instead of changing the folder's group, the test changes which group the user is said to have.
  // The folder's own group makes it the user's, one number higher makes it another's.
  o.temp_folder.current_gid = c.group_of_another ? folder_st.st_gid + 1 : folder_st.st_gid;

  const IntakeOutcome out = intake_file(core(), path, DocumentOrigin::WatchedFolder, o);
  fs::permissions(own_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  if (c.dropped == nullptr) {
    EXPECT_EQ(out.end, IntakeEnd::Accepted) << out.text;
  } else {
    EXPECT_EQ(out.end, IntakeEnd::Dropped);
    EXPECT_EQ(out.text, c.dropped);
    EXPECT_FALSE(out.transient);
    expect_nothing_recorded();
  }
  expect_released();
}

// The strict rules apply when others can write: through the write bit for everyone, as in 0777,
// through the group's write bit with a group not the user's, as in 0775, or because the folder
// belongs to someone else. 0755 with another group grants no writing, so links are followed there.
// 01777 and 0777 give the same result, so the sticky bit changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, InAWatchedFolder,
    ::testing::Values(
        // The user's own folder: as ever, whoever owns the file, links followed.
        SharedCase{"own folder, own file", 0755, false, false, own_file},
        SharedCase{"own folder, a file of another user", 0755, false, false, others_file},
        SharedCase{"own folder, a link", 0755, false, false, link_to_own_file},
        SharedCase{"own folder writable by the users own group, a link", 0775, false, false, link_to_own_file},
        // Every user may write into it, as into a booking program's folder made with mode 1777.
        SharedCase{"folder with mode 1777, own file", 01777, false, false, own_file},
        SharedCase{"folder with mode 1777, a file of another user", 01777, false, false, others_file,
                   "owned by another user"},
        SharedCase{"folder with mode 1777, a link", 01777, false, false, link_to_own_file,
                   "Too many levels of symbolic links"},
        SharedCase{"folder with mode 0777, a link", 0777, false, false, link_to_own_file,
                   "Too many levels of symbolic links"},
        // Another group may write into it.
        SharedCase{"folder writable by another group, a file of another user", 0775, false, true, others_file,
                   "owned by another user"},
        SharedCase{"folder writable by another group, a link", 0775, false, true, link_to_own_file,
                   "Too many levels of symbolic links"},
        SharedCase{"folder readable by another group, a link", 0755, false, true, link_to_own_file},
        // Not the user's own folder at all.
        SharedCase{"folder of another user, own file", 0755, true, false, own_file},
        SharedCase{"folder of another user, a file of that user", 0755, true, false, others_file,
                   "owned by another user"},
        SharedCase{"folder of another user, a link", 0755, true, false, link_to_own_file,
                   "Too many levels of symbolic links"}),
    case_name<SharedCase>);

// ---- failures that may pass ----

TEST_F(IntakeTest, AnOpenThatFailsForWantOfDescriptorsIsWorthAnotherTry) {
  const fs::path path = own_pdf(*this);
  // A file that is gone is no failure that passes. Asked first, it also has
  // the sanitizers' runtime see every call of a run once while descriptors
  // are free: its type checks may need one the first time.
  const IntakeOutcome gone = take_in(own_ / "Fehlt.pdf", DocumentOrigin::WatchedFolder);
  EXPECT_EQ(gone.end, IntakeEnd::Dropped);
  // The file is not there, and trying again would not bring it back.
  EXPECT_FALSE(gone.transient);

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below the lowest free one is taken: with the limit
  // there, the next open fails with EMFILE.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // dup gave the lowest free number and close freed it again. If 0 to 5 are open, lowest is 6, and
  // a soft limit of 6 allows just the numbers 0 to 5. The hard limit stays as it was, so the soft
  // one can be raised again.
  struct rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const IntakeOutcome out = take_in(path, DocumentOrigin::WatchedFolder);
  // Put back before the checks: expect_nothing_recorded() lists a folder, which needs a
  // descriptor, and entries_of() would pass off the failure as an empty folder.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, "Too many open files");
  EXPECT_TRUE(out.transient);
  expect_nothing_recorded();
  expect_released();

  // The failed run left neither a claim nor a seen key, so the same file goes through as soon as
  // descriptors are free.
  EXPECT_EQ(take_in(path, DocumentOrigin::WatchedFolder).end, IntakeEnd::Accepted);
}

// The first group are conditions of the machine at that moment, such as a full disk or too many
// open files. The second are facts about the path, which the next try would find again; 0 is no
// error at all.
TEST(TransientFileErrors, AreTheOnesThatMayPass) {
  for (const int err : {EIO, EAGAIN, EINTR, EMFILE, ENFILE, ENOSPC}) EXPECT_TRUE(is_transient_file_error(err)) << err;
  for (const int err : {0, ENOENT, EACCES, ELOOP, ENOTDIR, EISDIR, EXDEV}) {
    EXPECT_FALSE(is_transient_file_error(err)) << err;
  }
}

// A plain file takes the outbox's place, so the move fails after recognition has already said yes.
// Because the document did not get into the queue, there is no activity entry and it is not
// counted as recognised.
TEST_F(IntakeTest, AFailedMoveIntoTheOutboxIsWarnedAbout) {
  fs::remove_all(outbox());
  write_file(outbox(), "kein Ordner");
  const std::string bytes = pdf_bytes("a");
  const std::string key = sha256_hex(bytes);
  LogCapture log;

  const IntakeOutcome out = take_in(own_pdf(*this, "Reise.pdf", bytes), DocumentOrigin::WatchedFolder);

  EXPECT_EQ(out.end, IntakeEnd::Dropped);
  EXPECT_EQ(out.text, "Not a directory");
  EXPECT_TRUE(log.contains(LogLevel::Warn, key.substr(0, 12)));
  EXPECT_TRUE(log.contains(LogLevel::Warn, "Not a directory"));
  // Unlike a refusal, this end does not remove the working copy.
  EXPECT_THAT(entries_of(work()), ::testing::ElementsAre(key + ".pdf")) << "the working copy stays";
  {
    auto store = core().store().lock();
    EXPECT_TRUE(store->queue.empty());
    EXPECT_TRUE(store->activity.empty());
    EXPECT_EQ(store->settings.stats.recognized, 0u);
  }
  expect_released();
}

// ---- window reads of the booking program ----

class IntakeWindowRead : public IntakeTest {
 protected:
  // Plays the window reader: the core keeps the waiting side under the path, and the test gets the
  // sender. Letting the sender go without an answer is itself a signal to the run.
  OneShotSender<WindowReadAnswer> register_read(const fs::path& path) {
    return register_window_read(core().window_reads(), path, fx_.clock);
  }

  // Returns a copy, and the lock lasts for this one statement, so a call may stand between other
  // uses of the store.
  [[nodiscard]] Stats stats() { return core().store().lock()->settings.stats; }
};

TEST_F(IntakeWindowRead, AnOrderNumberReadFromTheWindowMakesTheDocumentTrusted) {
  next_text_ = std::nullopt;  // unreadable: only the window read lets it through
  // Switched on so that the check further down can show that a successful read switches it off.
  core().store().lock()->settings.bridge_restart = true;
  const fs::path path = jack_ / "Scan.pdf";
  write_file(path, pdf_bytes("a"));
  // Registered under another spelling of the same path.
  auto reader = register_read(root() / "jack-temp" / "." / "Scan.pdf");
  // Sent before the run starts, so the answer is already waiting and the run need not sleep on the
  // clock. The failure value beside the number has no effect here, because a number is present.
  ASSERT_TRUE(reader.send(WindowReadAnswer{"4711", WindowReadFailure::NoAnswer}));
  LogCapture log;

  ASSERT_EQ(take_in(path, DocumentOrigin::MyjackTemp).end, IntakeEnd::Accepted);

  EXPECT_EQ(core().store().lock()->queue.front().window_auftrag, "4711");
  EXPECT_EQ(stats().window_looked, 1u);
  EXPECT_EQ(stats().window_read, 1u);
  EXPECT_FALSE(core().store().lock()->settings.bridge_restart);
  EXPECT_TRUE(log.contains(LogLevel::Info, "window Auftrag read"));
  // The run takes its entry out of the list, so an answer serves one document.
  EXPECT_TRUE(core().window_reads().entries.lock()->empty());
}

struct WindowFailureCase {
  const char* name;
  // Gets the sender by reference, so that a case can either send through it or destroy it.
  std::function<void(OneShotSender<WindowReadAnswer>&)> answer;
  const char* logged;
};

void PrintTo(const WindowFailureCase& c, std::ostream* os) { *os << c.name; }

class IntakeWindowFailure : public IntakeWindowRead, public ::testing::WithParamInterface<WindowFailureCase> {};

// The text is unreadable too, so without an order number nothing speaks for the document and it is
// refused. window_looked counts the attempt, window_read stays at zero because it counts
// successes.
TEST_P(IntakeWindowFailure, IsLoggedAndCountedAndTrustsNothing) {
  next_text_ = std::nullopt;
  const fs::path path = jack_ / "Scan.pdf";
  write_file(path, pdf_bytes("a"));
  auto reader = register_read(path);
  GetParam().answer(reader);
  LogCapture log;

  const IntakeOutcome out = take_in(path, DocumentOrigin::MyjackTemp);

  EXPECT_EQ(out.end, IntakeEnd::Refused);
  EXPECT_TRUE(log.contains(LogLevel::Info, GetParam().logged));
  EXPECT_EQ(stats().window_looked, 1u);
  EXPECT_EQ(stats().window_read, 0u);
}

// The second case moves the sender into a local variable that dies at the end of the lambda. The
// run finds the other side gone and reports it like a missing answer, without waiting for the
// clock.
INSTANTIATE_TEST_SUITE_P(
    Answers, IntakeWindowFailure,
    ::testing::Values(WindowFailureCase{"failure",
                                        [](OneShotSender<WindowReadAnswer>& s) {
                                          (void)s.send(WindowReadAnswer{std::nullopt, WindowReadFailure::Changed});
                                        },
                                        "window Auftrag not read (Changed)"},
                      WindowFailureCase{"reader_gone",
                                        [](OneShotSender<WindowReadAnswer>& s) { auto gone = std::move(s); },
                                        "window Auftrag not read (NoAnswer)"}),
    case_name<WindowFailureCase>);

TEST_F(IntakeWindowRead, AReadWithoutAnAnswerIsGivenUpAfterOneSecond) {
  next_text_ = std::nullopt;
  const fs::path path = jack_ / "Scan.pdf";
  write_file(path, pdf_bytes("a"));
  auto reader = register_read(path);
  LogCapture log;

  std::optional<IntakeOutcome> out;
  // take_in() blocks until the wait is over, so it needs a thread of its own while this one moves
  // the clock.
  std::thread run([&] { out = take_in(path, DocumentOrigin::MyjackTemp); });
  // The run is the only one waiting on the clock: nothing else has started
  // a thread that sleeps on it yet.
  fx_.clock.wait_for_sleepers(1);
  // Must come after the run has gone to sleep. An advance made earlier would be over before the
  // wait began, and nobody would move the clock again.
  fx_.clock.advance(kWindowReadWait);
  // The join also makes it allowed to read out, which the other thread has written.
  run.join();

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->end, IntakeEnd::Refused);
  EXPECT_TRUE(log.contains(LogLevel::Info, "window Auftrag not read (NoAnswer)"));
  EXPECT_EQ(stats().window_looked, 1u);
  // The run has given up its end, so a late answer cannot be delivered and the sender learns of
  // it.
  EXPECT_FALSE(reader.send(WindowReadAnswer{"4711", WindowReadFailure::NoAnswer})) << "nobody listens any more";
}

// A registered read for a path in Downloads is left alone: the document passes by its text,
// nothing is counted as looked up, and the entry is still there afterwards.
TEST_F(IntakeWindowRead, OnlyTheBookingProgramsFolderLooksForAWindowRead) {
  const fs::path path = downloads_ / "Reise.pdf";
  write_file(path, pdf_bytes("a"));
  auto reader = register_read(path);

  EXPECT_EQ(take_in(path, DocumentOrigin::Downloads).end, IntakeEnd::Accepted);

  EXPECT_EQ(core().store().lock()->queue.front().window_auftrag, std::nullopt);
  EXPECT_EQ(stats().window_looked, 0u);
  EXPECT_EQ(core().window_reads().entries.lock()->size(), 1u);
}

// Without a registered read there is nothing to wait for, so the run neither counts an attempt nor
// needs the clock to move.
TEST_F(IntakeWindowRead, NoEntryCountsNothing) {
  const fs::path path = jack_ / "Reise.pdf";
  write_file(path, pdf_bytes("a"));
  EXPECT_EQ(take_in(path, DocumentOrigin::MyjackTemp).end, IntakeEnd::Accepted);
  EXPECT_EQ(stats().window_looked, 0u);
}

// ---- spawn_intake ----

TEST_F(IntakeTest, SpawnedIntakeRunsOnTheTaskPool) {
  const fs::path path = own_pdf(*this);
  // Set from the pool's thread and awaited here. The hook holds it by reference, so the run has to
  // be over before this test body ends.
  WakeSignal extracting(fx_.clock);
  during_extract_ = [&] { extracting.notify(); };
  spawn_intake(core(), path, DocumentOrigin::WatchedFolder, options());

  // The run holds its permit while the text is read and gives it back
  // before its writes; the pool's shutdown joins the run's task, so all of
  // it has happened when shutdown returns.
  ASSERT_TRUE(extracting.wait_for(Millis::max()));
  // Called once the extraction has begun, so the run already has its permit and cannot be turned
  // away by the shutdown.
  core().tasks().shutdown();
  EXPECT_EQ(core().store().lock()->queue.size(), 1u);
  EXPECT_EQ(fx_.events.count("wake_upload_worker"), 1u) << "the upload worker was woken";
  expect_released();
}

// ---- helpers ----

TEST(IntakeHelpers, SystemTimeMillisDropsTheSubMillisecondsAndClampsBeforeTheEpoch) {
  // 1 second and 999,999,999 nanoseconds are 1,000 + 999 = 1,999 milliseconds: the rest is cut
  // off, not rounded up to 2,000. Five seconds before the epoch would be negative and become 0.
  EXPECT_EQ(system_time_millis({1, 999'999'999}), 1'999);
  EXPECT_EQ(system_time_millis({0, 0}), 0);
  EXPECT_EQ(system_time_millis({-5, 0}), 0);
}

TEST(IntakeHelpers, FolderCountersMakeTheirEntryAndIgnoreNoFolder) {
  Settings s;
  // A file without a known folder must not create an entry under some empty name.
  count_folder_seen(s, std::nullopt);
  EXPECT_TRUE(s.folder_stats.empty());
  // The first count for a folder creates its entry, the second adds to it. The three counters are
  // separate, so sent stays at 0.
  count_folder_seen(s, "/a");
  count_folder_seen(s, "/a");
  count_folder_recognized(s, "/a");
  EXPECT_EQ(s.folder_stats.at("/a").seen, 2u);
  EXPECT_EQ(s.folder_stats.at("/a").recognized, 1u);
  EXPECT_EQ(s.folder_stats.at("/a").sent, 0u);
}

}  // namespace
}  // namespace tessaro
