/*
 * Checks the folder watching in layers: helpers that judge paths, stamps and snapshots, then
 * on_fs_event and run_home_folder_watch, and at the end a FolderWatcher over a fake kernel side.
 * Events or entry changes go in, WatchMessages come out of a WatchChannel, and the tests compare
 * them as text through describe. WatchTargets is the shared state: on_fs_event looks up its roots
 * and missing folders, and the handlers note dropped folders and failed watches there for the next
 * rebuild. Since drain empties the channel, each comparison covers just what was sent since the
 * drain before it.
 */
#include "pipeline/watch/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/linux/inotify_source.hpp"
#include "support/file_modes.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "unit/pipeline/watch/fake_watch_backend.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

WatchMessage pdf(fs::path path, DocumentOrigin origin) {
  return WatchMessage{WatchMessage::Pdf{std::move(path), origin}};
}
WatchMessage rescan() { return WatchMessage{WatchMessage::Rescan{}}; }

// Turns a message into text, so a failed comparison shows paths instead of raw objects. The origin
// appears as the number of its enum value. Any message that is not a Pdf reads "Rescan", so a test
// that has to tell RetryNow or NotTakenIn from a Rescan needs its own branch here.
std::string describe(const WatchMessage& m) {
  if (const auto* p = std::get_if<WatchMessage::Pdf>(&m.value)) {
    return "Pdf " + p->path.native() + " " + std::to_string(static_cast<int>(p->origin));
  }
  return "Rescan";
}

// The order of the messages is kept, so comparing two such lists also checks the order in which
// they were sent.
std::vector<std::string> describe(const std::vector<WatchMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(describe(m));
  return out;
}

// Takes messages until try_recv has none left. A second call therefore returns just what was sent
// in between, which lets a test check one step at a time.
std::vector<WatchMessage> drain(WatchChannel& channel) {
  std::vector<WatchMessage> out;
  while (auto m = channel.try_recv()) out.push_back(std::move(*m));
  return out;
}

// Keeps the lines of the watcher's log target, so entries from other parts of the program cannot
// upset an exact comparison. The level is lost here; tests that care about it use log.contains or
// the entries themselves.
std::vector<std::string> watcher_lines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& e : log.entries()) {
    if (e.target == log_target::kWatcher) lines.push_back(e.message);
  }
  return lines;
}

// The text of the path alone decides, so none of these paths has to exist. A trailing slash does
// not hide the name before it: "/x/dir.pdf/" still counts as "dir.pdf".
TEST(IsPdfPath, Table) {
  struct Case {
    const char* path;
    bool pdf;
  };
  const Case cases[] = {
      {"/home/u/Downloads/Rechnung 2026.pdf", true},
      {"a.pdf", true},
      {"a.PDF", true},
      {"a.PdF", true},
      {"a.b.pdf", true},
      {"..pdf", true},  // the last "." does not begin the name
      {"/x/dir.pdf/", true},
      {".pdf", false},  // a hidden file named "pdf", no extension
      {"/x/.pdf", false},
      {"a.pdf.tmp", false},
      {"a.pdf.crdownload", false},
      {"a.pdfx", false},
      {"a.pd", false},
      {"a.", false},
      {"a", false},
      {"..", false},
      {"/x/..", false},
      {"/", false},
      {"", false},
      {"/x.pdf/a", false},  // only the last component counts
  };
  for (const auto& c : cases) EXPECT_EQ(is_pdf_path(c.path), c.pdf) << c.path;
}

// The extension is passed without its dot, so ".pdf" is refused, and the whole text has to match:
// neither "pd" nor "pdfs" will do.
TEST(IsPdfExtension, IgnoresAsciiCaseOnly) {
  EXPECT_TRUE(is_pdf_extension("pdf"));
  EXPECT_TRUE(is_pdf_extension("PDF"));
  EXPECT_TRUE(is_pdf_extension("pDf"));
  EXPECT_FALSE(is_pdf_extension(""));
  EXPECT_FALSE(is_pdf_extension("pd"));
  EXPECT_FALSE(is_pdf_extension("pdfs"));
  EXPECT_FALSE(is_pdf_extension(".pdf"));
}

// Two stamps without a time are equal when their sizes are, but a stamp with a time differs from
// one without. A difference of 1 in the second field of FileTime is enough to make them unequal,
// so two writes within the same second can be told apart.
TEST(FileStamp, EqualOnlyWithSameSizeAndTime) {
  const FileTime t{1'767'225'600, 5};
  EXPECT_EQ((FileStamp{10, t}), (FileStamp{10, t}));
  EXPECT_EQ((FileStamp{10, std::nullopt}), (FileStamp{10, std::nullopt}));
  EXPECT_NE((FileStamp{10, t}), (FileStamp{11, t}));
  EXPECT_NE((FileStamp{10, t}), (FileStamp{10, FileTime{t.seconds, 6}}));
  EXPECT_NE((FileStamp{10, t}), (FileStamp{10, std::nullopt}));
}

TEST(FileSizeAndMtime, RegularFilesOnlyFollowingLinks) {
  test::Sandbox box;
  const fs::path file = box.file("a.pdf", "12345");
  fs::create_directory(box.path() / "dir.pdf");
  fs::create_symlink(file, box.path() / "link.pdf");
  fs::create_symlink(box.path() / "nowhere", box.path() / "broken.pdf");

  const auto stamp = file_size_and_mtime(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5U);
  EXPECT_TRUE(stamp->mtime.has_value());
  // The link gives its target's stamp, with the size 5 of "12345". A stamp of the link itself
  // would hold the length of the path it points to.
  EXPECT_EQ(file_size_and_mtime(box.path() / "link.pdf"), stamp);
  EXPECT_FALSE(file_size_and_mtime(box.path() / "dir.pdf"));
  EXPECT_FALSE(file_size_and_mtime(box.path() / "broken.pdf"));
  EXPECT_FALSE(file_size_and_mtime(box.path() / "gone.pdf"));
}

TEST(RecentPdfFiles, PdfsChangedInTheLastFifteenMinutes) {
  test::Sandbox box;
  const std::int64_t now = 1'767'225'600'000;
  struct Entry {
    const char* name;
    std::int64_t age_millis;  // negative: in the future
    bool recent;
  };
  // An entry is recent when its age is at least 0 and below 15 minutes, which is 900'000 ms:
  // 899'999 is in, 900'000 is out, and -1'000 is out because it lies in the future. The present is
  // passed in as a fixed value, so the result does not depend on when the test runs.
  const Entry entries[] = {
      {"now.pdf", 0, true},        {"UPPER.PDF", 60'000, true},      {"edge.pdf", 899'999, true},
      {"old.pdf", 900'000, false}, {"older.pdf", 86'400'000, false}, {"future.pdf", -1'000, false},
      {"notes.txt", 0, false},
  };
  std::vector<fs::path> expected;
  for (const auto& e : entries) {
    const fs::path p = box.file(e.name, "x");
    test::set_mtime(p, now - e.age_millis);
    if (e.recent) expected.push_back(p);
  }
  // The kind is not examined, and a link counts by its own time.
  fs::create_directory(box.path() / "dir.pdf");
  test::set_mtime(box.path() / "dir.pdf", now);
  expected.push_back(box.path() / "dir.pdf");
  fs::create_symlink(box.path() / "old.pdf", box.path() / "new-link.pdf");
  // The time has to be set on the link itself. If the call followed the link, old.pdf would become
  // recent and turn up in the result, and the same call for old-link.pdf below would age now.pdf
  // out of it.
  test::set_mtime(box.path() / "new-link.pdf", now);
  expected.push_back(box.path() / "new-link.pdf");
  fs::create_symlink(box.path() / "now.pdf", box.path() / "old-link.pdf");
  test::set_mtime(box.path() / "old-link.pdf", now - 3'600'000);
  (void)box.file("sub/inner.pdf", "x");

  auto recent = recent_pdf_files(box.path(), now);
  // Both lists are sorted because the order in which a folder lists its entries is not fixed.
  std::sort(recent.begin(), recent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recent, expected);
  EXPECT_TRUE(recent_pdf_files(box.path() / "gone", now).empty());
}

// Roots and missing folders as a rebuild would leave them, with the
// resolved form of a linked folder before its listed form.
class OnFsEventTest : public ::testing::Test {
 protected:
  // The lists are filled by hand, so no folder has to exist and no kernel watch runs. The two
  // entries for "/w" differ in their origin: a PDF there has to come out with MyjackTemp, the
  // first one's.
  OnFsEventTest() {
    *targets.roots.lock() = {
        {"/real/in", DocumentOrigin::Downloads},
        {"/link/in", DocumentOrigin::Downloads},
        {"/w", DocumentOrigin::MyjackTemp},
        {"/w", DocumentOrigin::SystemTemp},  // the same folder again: the first entry wins
    };
    *targets.missing.lock() = {"/w/later/deeper", "/real/w/later/deeper"};
  }

  // Delivers one event and returns what it alone sent, as the channel is drained each time. The
  // reason of the event stays empty, so an Error delivered here stands for an overflow and not for
  // a stream that ended.
  std::vector<WatchMessage> deliver(FsEventKind kind, const fs::path& path) {
    on_fs_event(FsEvent{kind, path, {}}, targets, channel, clock);
    return drain(channel);
  }

  FakeClock clock;
  WatchTargets targets;
  // Built from clock, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  WatchChannel channel{clock};
};

TEST_F(OnFsEventTest, PdfInARootIsSentWithTheRootsOrigin) {
  struct Case {
    FsEventKind kind;
    const char* path;
    std::vector<WatchMessage> expected;
  };
  // The folder that holds the file has to equal a root. For "/w/a.pdf" that is "/w", a root; for
  // "/w/sub/a.pdf" it is "/w/sub", which is none, so nothing is sent. "/w//c.pdf" matches because
  // paths are compared by their names, where a doubled slash makes no difference.
  const std::vector<Case> cases = {
      {FsEventKind::Created, "/w/a.pdf", {pdf("/w/a.pdf", DocumentOrigin::MyjackTemp)}},
      {FsEventKind::Modified, "/w/a.PDF", {pdf("/w/a.PDF", DocumentOrigin::MyjackTemp)}},
      {FsEventKind::Metadata, "/w/a.pdf", {pdf("/w/a.pdf", DocumentOrigin::MyjackTemp)}},
      {FsEventKind::Renamed, "/w/a.pdf", {pdf("/w/a.pdf", DocumentOrigin::MyjackTemp)}},
      {FsEventKind::Unspecified, "/w/a.pdf", {pdf("/w/a.pdf", DocumentOrigin::MyjackTemp)}},
      // Both forms of a linked folder match, and the path goes on as reported.
      {FsEventKind::Created, "/real/in/b.pdf", {pdf("/real/in/b.pdf", DocumentOrigin::Downloads)}},
      {FsEventKind::Created, "/link/in/b.pdf", {pdf("/link/in/b.pdf", DocumentOrigin::Downloads)}},
      {FsEventKind::Created, "/w//c.pdf", {pdf("/w//c.pdf", DocumentOrigin::MyjackTemp)}},
      // Removals and reads say nothing about a new document.
      {FsEventKind::Removed, "/w/a.pdf", {}},
      {FsEventKind::Access, "/w/a.pdf", {}},
      // An overflow lost events: a re-check (no folder is listed here to search).
      {FsEventKind::Error, "", {rescan()}},
      // Not directly in a root: a subfolder, a parent, an unknown folder.
      {FsEventKind::Created, "/w/sub/a.pdf", {}},
      {FsEventKind::Created, "/real/a.pdf", {}},
      {FsEventKind::Created, "/elsewhere/a.pdf", {}},
      {FsEventKind::Created, "a.pdf", {}},
      // Not a PDF.
      {FsEventKind::Created, "/w/a.pdf.part", {}},
      {FsEventKind::Modified, "/w/notes.txt", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(deliver(c.kind, c.path)), describe(c.expected)) << c.path;
  }
}

TEST_F(OnFsEventTest, CreatingAMissingFolderOrAnAncestorSendsRescan) {
  struct Case {
    FsEventKind kind;
    const char* path;
    bool rescan;
  };
  // A created path counts when its names are the first names of a missing path, or all of them.
  // "/w/later" begins "/w/later/deeper" and leads to a Rescan; "/w/lat" shares its characters, but
  // its last name is "lat" and not "later". None of these names is a PDF's, so no Pdf message can
  // mix in.
  const Case cases[] = {
      {FsEventKind::Created, "/w/later", true},
      {FsEventKind::Created, "/w/later/deeper", true},
      {FsEventKind::Created, "/w/later/", true},
      {FsEventKind::Created, "/real/w/later", true},          // the resolved form
      {FsEventKind::Created, "/w/later/deeper/more", false},  // below the missing folder
      {FsEventKind::Created, "/w/lat", false},                // a prefix of the text, not of the names
      {FsEventKind::Created, "/w/other", false},
      {FsEventKind::Renamed, "/w/later", false},  // only a creation announces it
      {FsEventKind::Modified, "/w/later", false},
      {FsEventKind::Removed, "/w/later", false},
  };
  for (const auto& c : cases) {
    const auto messages = deliver(c.kind, c.path);
    EXPECT_EQ(describe(messages), describe(c.rescan ? std::vector{rescan()} : std::vector<WatchMessage>{})) << c.path;
  }
}

TEST_F(OnFsEventTest, AFolderThatWentAwayIsNotedAndSendsRescan) {
  // Noted before the Rescan goes, so the re-check it leads to rebuilds
  // even when a folder of that name is back, under the same inode number.
  EXPECT_EQ(describe(deliver(FsEventKind::FolderGone, "/w")), describe(std::vector{rescan()}));
  EXPECT_EQ(describe(deliver(FsEventKind::FolderGone, "/link/in")), describe(std::vector{rescan()}));
  // The folders are noted in the order of their events and in the form the event named: "/link/in"
  // stays as it is and is not replaced by "/real/in".
  EXPECT_EQ(*targets.dropped.lock(), (std::vector<fs::path>{"/w", "/link/in"}));
}

// A FolderWatcher closes its channel when it goes away, so an event can meet a closed one. The
// send then has to fail quietly, with no message left behind.
TEST_F(OnFsEventTest, ClosedChannelDropsTheMessage) {
  channel.close();
  on_fs_event(FsEvent{FsEventKind::Created, "/w/a.pdf", {}}, targets, channel, clock);
  EXPECT_FALSE(channel.try_recv().has_value());
}

// Both events are Errors and differ only in their reason. A text means that the stream ended, an
// empty one that events were lost while the stream goes on. Each asks for a re-check, but the
// single log entry at the end shows that the overflow adds none.
TEST_F(OnFsEventTest, AStreamThatEndedIsLoggedWithItsReasonAnOverflowIsNot) {
  LogCapture log;
  const std::string why = inotify_failure_text("read", EIO);
  // The stream ended: logged, noted for the rebuild, and the re-check asked for.
  on_fs_event(FsEvent{FsEventKind::Error, {}, why}, targets, channel, clock);
  EXPECT_EQ(describe(drain(channel)), describe(std::vector{rescan()}));
  EXPECT_TRUE(targets.failed.load());
  on_fs_event(FsEvent{FsEventKind::Error, {}, {}}, targets, channel, clock);  // an overflow
  EXPECT_EQ(describe(drain(channel)), describe(std::vector{rescan()}));       // no folder here to search

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].target, log_target::kWatcher);
  EXPECT_EQ(entries[0].message, why);
}

TEST(WatchRoots, LinkedFolderAlsoUnderItsResolvedPath) {
  test::Sandbox box;
  // The sandbox path may itself lead through a link, so it is resolved first. Otherwise the
  // expected resolved path would be wrong, and the plain folder below would get two roots instead
  // of one.
  const fs::path real = fs::canonical(box.path()) / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, box.path() / "link");
  const fs::path plain = fs::canonical(box.path()) / "plain";
  fs::create_directory(plain);

  const auto roots = watch_roots({
      EnabledFolder{box.path() / "link", "Link", DocumentOrigin::SystemTemp},
      EnabledFolder{plain, "Plain", DocumentOrigin::WatchedFolder},
  });
  // Two folders give three roots. The linked one is listed under its resolved path and under its
  // own, both with the same origin, so an event matches whichever form it carries. The plain one
  // is already in its resolved form and is listed once.
  const std::vector<WatchRoot> expected = {
      {real, DocumentOrigin::SystemTemp},
      {box.path() / "link", DocumentOrigin::SystemTemp},
      {plain, DocumentOrigin::WatchedFolder},
  };
  EXPECT_EQ(roots, expected);
}

TEST(MissingFolderPaths, RebuiltOnTheNearestExistingAncestor) {
  test::Sandbox box;
  const fs::path real = fs::canonical(box.path()) / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, box.path() / "link");
  const fs::path plain = fs::canonical(box.path());

  const auto paths = missing_folder_paths({
      box.path() / "link" / "a" / "b",
      plain / "x" / "y",  // its ancestor is already canonical: one form only
      "nowhere/at/all",   // no ancestor exists
      box.path() / "link" / "c/",
  });
  // For "link/a/b" the nearest ancestor that exists is "link". It resolves to "real", and the
  // names that are still missing are put back on it, which gives "real/a/b" next to the listed
  // form. With "link/c/" the listed form keeps its slash while the rebuilt one has none.
  const std::vector<fs::path> expected = {
      box.path() / "link" / "a" / "b", real / "a" / "b", plain / "x" / "y", "nowhere/at/all",
      box.path() / "link" / "c/",      real / "c",
  };
  EXPECT_EQ(paths, expected);
}

TEST(ChangedPdfFiles, NewAndChangedEntriesOnly) {
  const FileTime t{1'767'225'600, 0};
  const FolderSnapshot before = {
      {"/h/same.pdf", {10, t}},
      {"/h/grown.pdf", {10, t}},
      {"/h/touched.pdf", {10, t}},
      {"/h/removed.pdf", {10, t}},
  };
  const FolderSnapshot after = {
      {"/h/same.pdf", {10, t}},
      {"/h/grown.pdf", {11, t}},
      {"/h/touched.pdf", {10, FileTime{t.seconds, 1}}},
      {"/h/new.pdf", {0, t}},
  };
  // A different size or a different time is enough: grown.pdf goes from 10 to 11 bytes,
  // touched.pdf keeps its 10 and gets a new time. An empty new file counts too. removed.pdf is
  // left out, since there is nothing to take in any more. The result is in the order of the paths,
  // so it is compared without sorting.
  const std::vector<fs::path> expected = {"/h/grown.pdf", "/h/new.pdf", "/h/touched.pdf"};
  EXPECT_EQ(changed_pdf_files(before, after), expected);
  EXPECT_TRUE(changed_pdf_files(after, after).empty());
}

TEST(SnapshotPdfFiles, RegularPdfsDirectlyInTheFolder) {
  test::Sandbox box;
  const fs::path a = box.file("a.pdf", "aaa");
  const fs::path upper = box.file("B.PDF", "b");
  // The link's own name decides whether it is a PDF, while its target decides the kind and the
  // stamp. So link.pdf is listed although it points to a .bin file, and target.bin is not.
  const fs::path target = box.file("target.bin", "linked");
  (void)box.file("notes.txt", "x");
  (void)box.file("sub/inner.pdf", "x");
  fs::create_directory(box.path() / "dir.pdf");
  fs::create_symlink(target, box.path() / "link.pdf");
  fs::create_symlink(box.path() / "nowhere", box.path() / "broken.pdf");

  const FolderSnapshot snapshot = snapshot_pdf_files(box.path());
  std::vector<fs::path> paths;
  for (const auto& [path, stamp] : snapshot) paths.push_back(path);
  // The snapshot is ordered by path, and names compare byte by byte: "B.PDF" comes before "a.pdf"
  // because capital letters have the smaller codes.
  const std::vector<fs::path> expected = {upper, a, box.path() / "link.pdf"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(snapshot.at(box.path() / "link.pdf").size, 6U);  // the target's size
  EXPECT_TRUE(snapshot_pdf_files(box.path() / "gone").empty());
}

// Entry changes played by the test: each wait first runs the next action
// (which changes the folder) and answers Changed; then Stopped, or the
// given final answer.
class ScriptedChanges final : public FolderEntryChanges {
 public:
  // `failure`: why a final Failed failed.
  ScriptedChanges(std::deque<std::function<void()>> actions, Wait last = Wait::Stopped, std::string failure = {})
      : actions_(std::move(actions)), last_(last), failure_(std::move(failure)) {}

  // Counts the waits that got as far as wait_impl, the final one included. A wait that is answered
  // beforehand because of an interrupt is not counted.
  int waits = 0;

 protected:
  Wait wait_impl() override {
    ++waits;
    if (actions_.empty()) {
      // The reason is set for Failed alone. Left empty, it tells the reader that the folder went
      // away, which is no error to log.
      if (last_ == Wait::Failed) set_failure(failure_);
      return last_;
    }
    // The action is moved out first, because pop_front destroys the element it stands in. It runs
    // before Changed is returned, so the folder has its new content by the time the caller looks
    // at it.
    auto action = std::move(actions_.front());
    actions_.pop_front();
    action();
    return Wait::Changed;
  }
  // Nothing to wake up: wait_impl returns at once. That an interrupted watch answers Stopped is
  // the work of the base class.
  void interrupt_impl() override {}

 private:
  std::deque<std::function<void()>> actions_;
  Wait last_;
  std::string failure_;
};

TEST(RunHomeFolderWatch, ReportsPdfsThatAreNewOrChangedAtAnEntryChange) {
  test::Sandbox home;
  FakeClock clock;
  WatchChannel channel(clock);
  WatchTargets targets;
  (void)home.file("before.pdf", "x");  // there when the watch begins: never reported
  const fs::path a = home.path() / "a.pdf";
  const fs::path b = home.path() / "b.pdf";

  std::vector<std::vector<std::string>> rounds;
  // Each action runs inside a wait, when the change before it has been dealt with. So an action
  // first records what the previous change sent and then makes its own. That is why the first
  // action records nothing and four actions give three rounds.
  auto record = [&] { rounds.push_back(describe(drain(channel))); };
  ScriptedChanges changes({
      [&] { (void)home.file("a.pdf", "1"); },
      [&] {
        record();
        // A write into a.pdf changes no entry: it shows only now, at the
        // next entry change (a file that is no PDF).
        (void)home.file("a.pdf", "22");
        (void)home.file("notes.txt", "x");
      },
      [&] {
        // Holds the report of a.pdf, which grew from 1 byte to 2. The different size makes the
        // change visible even if both writes got the same modification time.
        record();
        fs::remove(a);
        (void)home.file("b.pdf", "3");
        (void)home.file("sub/inner.pdf", "x");
      },
      [&] { record(); },
  });
  run_home_folder_watch(home.path(), DocumentOrigin::WatchedFolder, channel, targets, changes,
                        snapshot_pdf_files(home.path()));

  const auto origin = DocumentOrigin::WatchedFolder;
  // The first round is the new a.pdf, the second the same file grown, the third b.pdf. Removing
  // a.pdf sends nothing, nor does the PDF in the subfolder. The last action changes nothing, so
  // the channel is empty after the run.
  const std::vector<std::vector<std::string>> expected = {
      describe(std::vector{pdf(a, origin)}),
      describe(std::vector{pdf(a, origin)}),
      describe(std::vector{pdf(b, origin)}),
  };
  EXPECT_EQ(rounds, expected);
  EXPECT_TRUE(drain(channel).empty());
}

// One Failed ends the run. Waiting again on a broken watch would fail again at once and could keep
// the thread busy for good, so the count has to stay at 1.
TEST(RunHomeFolderWatch, EndsWhenTheWatchFails) {
  test::Sandbox home;
  FakeClock clock;
  WatchChannel channel(clock);
  WatchTargets targets;
  ScriptedChanges changes({}, FolderEntryChanges::Wait::Failed);
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, changes, {});
  EXPECT_EQ(changes.waits, 1);
}

TEST(RunHomeFolderWatch, AFailedWaitIsLoggedWithItsReason) {
  test::Sandbox home;
  FakeClock clock;
  WatchChannel channel(clock);
  WatchTargets targets;
  const std::string why = inotify_failure_text("poll", ENOMEM);
  LogCapture log;
  ScriptedChanges changes({}, FolderEntryChanges::Wait::Failed, why);
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, changes, {});
  // The wait is not repeated after the failure, and its reason is logged word for word, as one
  // warning.
  EXPECT_EQ(changes.waits, 1);

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].target, log_target::kWatcher);
  EXPECT_EQ(entries[0].message, why);
}

TEST(RunHomeFolderWatch, AStopOrAVanishedFolderLogsNothing) {
  test::Sandbox home;
  FakeClock clock;
  WatchChannel channel(clock);
  WatchTargets targets;
  LogCapture log;
  ScriptedChanges stopped({});
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, stopped, {});
  // A Failed without a reason is told apart from a broken wait by its empty text alone.
  ScriptedChanges vanished({}, FolderEntryChanges::Wait::Failed);  // no reason: the folder went away
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, vanished, {});
  EXPECT_TRUE(log.entries().empty());
}

TEST(RunHomeFolderWatch, AVanishedFolderOrAFailedWaitSendsRescan) {
  test::Sandbox home;
  FakeClock clock;
  WatchChannel channel(clock);
  WatchTargets targets;
  LogCapture log;
  // No reason: the folder went away (deleted, moved, unmounted), so the
  // re-check has to find out what is there now.
  ScriptedChanges vanished({}, FolderEntryChanges::Wait::Failed);
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, vanished, {});
  EXPECT_EQ(describe(drain(channel)), describe(std::vector{rescan()}));
  EXPECT_EQ(*targets.dropped.lock(), std::vector<fs::path>{home.path()});  // so the re-check rebuilds
  // A failed wait ended the watch as well: the rebuild watches anew.
  ScriptedChanges broken({}, FolderEntryChanges::Wait::Failed, inotify_failure_text("poll", ENOMEM));
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, broken, {});
  EXPECT_EQ(describe(drain(channel)), describe(std::vector{rescan()}));
  // A broken wait sets the failed flag, while a vanished folder is noted by its path in dropped.
  // Either one makes the re-check rebuild the watch even if the list of folders looks the same as
  // before.
  EXPECT_TRUE(targets.failed.load());
  ScriptedChanges stopped({});
  run_home_folder_watch(home.path(), DocumentOrigin::Downloads, channel, targets, stopped, {});
  EXPECT_TRUE(drain(channel).empty());
  // Still the one entry of the vanished folder: neither the broken wait nor the stop adds to the
  // list.
  EXPECT_EQ(targets.dropped.lock()->size(), 1U);
}

// Two changes are queued, yet neither action runs: after interrupt, wait answers Stopped without
// asking wait_impl. So a thread that is told to stop does not first work through what has piled
// up.
TEST(FolderEntryChanges, AStopBeforeTheWaitWinsOverQueuedChanges) {
  ScriptedChanges changes({[] {}, [] {}});
  changes.interrupt();
  EXPECT_EQ(changes.wait(), FolderEntryChanges::Wait::Stopped);
  EXPECT_EQ(changes.waits, 0);
}

// A FolderWatcher over the fake kernel side, with HOME in the sandbox so
// the home folder can be listed.
class FolderWatcherTest : public ::testing::Test {
 protected:
  FolderWatcherTest() { fs::create_directories(home()); }

  fs::path folder(const std::string& name) {
    const fs::path p = box.path() / name;
    fs::create_directories(p);
    return p;
  }
  [[nodiscard]] fs::path home() const { return box.path() / "home"; }

  std::vector<WatchMessage> messages() { return drain(*channel); }

  // The order of the members matters. The sandbox comes first because HOME is set to a path in it,
  // and the watcher comes last because it is built from the ones before it. Members are destroyed
  // in reverse, so the watcher stops its streams and its home thread while the fake, the log and
  // the clock still exist.
  test::Sandbox box;
  test::ScopedEnv home_env{"HOME", (box.path() / "home").native()};
  FakeClock clock;
  LogCapture log;
  test::FakeWatchBackend fake;
  std::shared_ptr<WatchChannel> channel = std::make_shared<WatchChannel>(clock);
  std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<FolderWatcher> watcher = std::make_unique<FolderWatcher>(channel, pending, clock, fake.backend());
};

TEST_F(FolderWatcherTest, EmptyListLogsWatchingNothingAndRunsNothing) {
  watcher->restart_folder_watch({});
  EXPECT_EQ(watcher_lines(log), std::vector<std::string>{"watching nothing"});
  EXPECT_EQ(fake.state().streams_opened, 0);
  EXPECT_TRUE(fake.state().entry_watches.empty());
  EXPECT_TRUE(watcher->present().empty());
}

TEST_F(FolderWatcherTest, PresentFoldersGoIntoOneStreamMissingOnesAreCounted) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  watcher->restart_folder_watch({
      {a, "A", DocumentOrigin::WatchedFolder},
      {box.path() / "missing", "Missing", DocumentOrigin::WatchedFolder},
      {b, "B", DocumentOrigin::Downloads},
      {box.file("file-not-folder"), "File", DocumentOrigin::WatchedFolder},
  });
  // Four folders are listed. A regular file where a folder should be counts as not there yet, just
  // like a missing path, so the numbers are 2 and 2.
  EXPECT_EQ(watcher_lines(log), std::vector<std::string>{"watching 2 folders, 2 not there yet"});
  EXPECT_EQ(fake.state().streams_opened, 1);
  EXPECT_EQ(fake.state().added, (std::vector<fs::path>{a, b}));
  EXPECT_EQ(watcher->present(), (std::vector<fs::path>{a, b}));
}

TEST_F(FolderWatcherTest, OnePresentAndOneMissingFolderLogOneAndOne) {
  watcher->restart_folder_watch({
      {folder("a"), "A", DocumentOrigin::WatchedFolder},
      {box.path() / "later", "Later", DocumentOrigin::WatchedFolder},
  });
  EXPECT_EQ(watcher_lines(log), std::vector<std::string>{"watching 1 folders, 1 not there yet"});
}

TEST_F(FolderWatcherTest, HomeFolderGetsAWatchOfItsOwnAndStaysOutOfTheStream) {
  const fs::path downloads = folder("home/Downloads");
  watcher->restart_folder_watch({
      {downloads, "Downloads", DocumentOrigin::Downloads},
      {home().native() + "/", "Benutzerordner", DocumentOrigin::WatchedFolder},  // equal as a path
  });
  EXPECT_EQ(fake.state().added, std::vector<fs::path>{downloads});
  // The watch gets the path as it was listed, with its trailing slash. The home folder counts
  // among the 2 watched folders although the stream does not hold it.
  EXPECT_EQ(fake.state().entry_watches, std::vector<fs::path>{home().native() + "/"});
  EXPECT_EQ(watcher_lines(log), std::vector<std::string>{"watching 2 folders, 0 not there yet"});
}

TEST_F(FolderWatcherTest, HomeFolderAloneRunsNoStream) {
  watcher->restart_folder_watch({{home(), "Benutzerordner", DocumentOrigin::WatchedFolder}});
  // The home folder is left out of the stream, and with no other folder present there is nothing
  // to open one for.
  EXPECT_EQ(fake.state().streams_opened, 0);
  EXPECT_EQ(fake.state().entry_watches.size(), 1U);
}

TEST_F(FolderWatcherTest, AFolderThatCannotBeWatchedIsLoggedAndLeftOut) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  // The fake looks up a refused folder by the text of its path. The warnings name the folder by
  // its label from the list instead.
  fake.state().add_errors.emplace(a.native(), Error{ErrorKind::Io, {}, "inotify_add_watch: Permission denied"});
  fake.state().entry_watch_error = Error{ErrorKind::Io, {}, "inotify_init1: Too many open files"};
  watcher->restart_folder_watch({
      {a, "A", DocumentOrigin::WatchedFolder},
      {b, "B", DocumentOrigin::WatchedFolder},
      {home(), "Benutzerordner", DocumentOrigin::WatchedFolder},
  });
  EXPECT_TRUE(log.contains(LogLevel::Warn, "cannot watch A: inotify_add_watch: Permission denied"));
  EXPECT_TRUE(log.contains(LogLevel::Warn, "cannot watch Benutzerordner: inotify_init1: Too many open files"));
  // A folder that exists but cannot be watched appears in neither number: three are listed, A and
  // the home folder fail, so 1 is watched and 0 are missing.
  EXPECT_TRUE(log.contains(LogLevel::Info, "watching 1 folders, 0 not there yet"));
  EXPECT_EQ(fake.state().added, std::vector<fs::path>{b});
}

TEST_F(FolderWatcherTest, AnExhaustedLimitIsLoggedWithWhatToRaise) {
  // Here the stream as a whole cannot be opened, not a single folder in it. The warning still
  // names the folder that goes unwatched as a result.
  fake.state().open_stream_error = Error{ErrorKind::Io, {}, inotify_failure_text("inotify_init1", EMFILE)};
  watcher->restart_folder_watch({{folder("a"), "A", DocumentOrigin::WatchedFolder}});
  const auto entries = log.entries();
  // Searched by its beginning, because the rest comes from inotify_failure_text. Of that rest,
  // only the name of the setting to raise is checked.
  const auto line = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == LogLevel::Warn && e.message.starts_with("cannot watch A: ");
  });
  ASSERT_NE(line, entries.end());
  EXPECT_NE(line->message.find("fs.inotify.max_user_instances"), std::string::npos) << line->message;
  EXPECT_TRUE(log.contains(LogLevel::Info, "watching 0 folders, 0 not there yet"));
}

TEST_F(FolderWatcherTest, EventsReachTheChannelWithTheFoldersOrigin) {
  const fs::path real = fs::canonical(folder("real"));
  fs::create_directory_symlink(real, box.path() / "link");
  // The folders are still empty at the rebuild. The first rebuild also sends the recent PDFs it
  // finds, so a file already there would add messages that belong to no event.
  const fs::path plain = folder("plain");
  watcher->restart_folder_watch({
      {box.path() / "link", "Link", DocumentOrigin::SystemTemp},
      {plain, "Plain", DocumentOrigin::WatchedFolder},
  });
  fake.emit({FsEventKind::Created, real / "a.pdf", {}});
  fake.emit({FsEventKind::Modified, box.path() / "link" / "b.pdf", {}});
  fake.emit({FsEventKind::Created, plain / "sub" / "c.pdf", {}});
  fake.emit({FsEventKind::Renamed, plain / "d.pdf", {}});
  EXPECT_EQ(describe(messages()), describe(std::vector{
                                      pdf(real / "a.pdf", DocumentOrigin::SystemTemp),
                                      pdf(box.path() / "link" / "b.pdf", DocumentOrigin::SystemTemp),
                                      pdf(plain / "d.pdf", DocumentOrigin::WatchedFolder),
                                  }));
}

TEST_F(FolderWatcherTest, CreatingTheMissingFoldersParentSendsRescan) {
  const fs::path real = fs::canonical(folder("real"));
  fs::create_directory_symlink(real, box.path() / "link");
  // The watched folder is listed resolved, the missing one through the link:
  // the event carries the watched folder's form.
  watcher->restart_folder_watch({
      {real, "Real", DocumentOrigin::WatchedFolder},
      {box.path() / "link" / "later" / "inbox", "Inbox", DocumentOrigin::WatchedFolder},
  });
  // An ordinary file in the watched folder is neither a PDF nor a part of the missing path, so it
  // must not cause a re-check.
  fake.emit({FsEventKind::Created, real / "notes.txt", {}});
  EXPECT_TRUE(messages().empty());
  fake.emit({FsEventKind::Created, real / "later", {}});
  EXPECT_EQ(describe(messages()), describe(std::vector{rescan()}));
}

TEST_F(FolderWatcherTest, AMissingFolderListedByItsRealPathBelowALinkedFolderIsAnnounced) {
  const fs::path real = fs::canonical(folder("real"));
  const fs::path link = box.path() / "link";
  fs::create_directory_symlink(real, link);
  // The watched folder is listed through the link, the missing one by its
  // real path: the kernel names entries under the link.
  watcher->restart_folder_watch({
      {link, "Link", DocumentOrigin::WatchedFolder},
      {real / "later" / "inbox", "Inbox", DocumentOrigin::WatchedFolder},
  });
  fake.emit({FsEventKind::Created, link / "notes", {}});
  EXPECT_TRUE(messages().empty());
  // The missing folder is real/later/inbox, and the event says link/later. Neither the listed path
  // nor its resolved form begins that way, so the missing path also has to be known as it looks
  // from the watched link.
  fake.emit({FsEventKind::Created, link / "later", {}});
  EXPECT_EQ(describe(messages()), describe(std::vector{rescan()}));
  fake.emit({FsEventKind::Created, real / "later", {}});
  EXPECT_EQ(describe(messages()), describe(std::vector{rescan()}));
}

TEST_F(FolderWatcherTest, AnOverflowSearchesTheStreamsFoldersAndSchedulesARecheck) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  const std::vector<EnabledFolder> list = {
      {a, "A", DocumentOrigin::WatchedFolder},
      {box.path() / "later", "Later", DocumentOrigin::WatchedFolder},
      {b, "B", DocumentOrigin::Downloads},
      {home(), "Home", DocumentOrigin::WatchedFolder},
  };
  // Uses up the search that the first rebuild makes. The folders are still empty, so it sends
  // nothing, and the files written next can be found by the overflow alone.
  watcher->restart_folder_watch(list);  // the start's
  const std::int64_t now = clock.wall_millis();
  test::set_mtime(box.file("a/lost.pdf", "x"), now - 10'000);
  test::set_mtime(box.file("a/old.pdf", "x"), now - 900'000);
  test::set_mtime(box.file("b/also-lost.PDF", "x"), now);
  test::set_mtime(box.file("b/notes.txt", "x"), now);
  test::set_mtime(box.file("home/own-watch.pdf", "x"), now);  // its thread compares snapshots
  watcher->restart_folder_watch(list);
  EXPECT_TRUE(messages().empty());

  // The search takes the folders of the stream in their order and applies the limit of 15 minutes:
  // lost.pdf is 10 s old and is sent, old.pdf is 900 s old and is not. The Rescan follows the
  // files that were found. The home folder is not searched.
  fake.emit({FsEventKind::Error, {}, {}});
  EXPECT_EQ(describe(messages()), describe(std::vector{
                                      pdf(a / "lost.pdf", DocumentOrigin::WatchedFolder),
                                      pdf(b / "also-lost.PDF", DocumentOrigin::Downloads),
                                      rescan(),
                                  }));
  // A stream that ended is logged and asks for the re-check, whose rebuild
  // watches anew and searches.
  fake.emit({FsEventKind::Error, {}, inotify_failure_text("read", EIO)});
  EXPECT_EQ(describe(messages()), describe(std::vector{rescan()}));
}

TEST_F(FolderWatcherTest, ARebuildStopsTheOldStreamAndHomeWatchFirst) {
  const fs::path a = folder("a");
  watcher->restart_folder_watch(
      {{a, "A", DocumentOrigin::WatchedFolder}, {home(), "Home", DocumentOrigin::WatchedFolder}});
  watcher->restart_folder_watch({{a, "A", DocumentOrigin::WatchedFolder}});
  {
    // The block lets the lock go before the next rebuild, during which the fake changes these
    // counters. The first rebuild opened a stream and a home watch. The second ended both and
    // opened a new stream, which gives 2 opened, 1 stopped and 1 ended.
    std::lock_guard lock(fake.state().m);
    EXPECT_EQ(fake.state().streams_opened, 2);
    EXPECT_EQ(fake.state().streams_stopped, 1);
    EXPECT_EQ(fake.state().entry_watches_ended, 1);  // interrupted, its thread joined, then let go
  }
  watcher->restart_folder_watch({});
  std::lock_guard lock(fake.state().m);
  EXPECT_EQ(fake.state().streams_stopped, 2);
}

TEST_F(FolderWatcherTest, AFolderThatAppearedSendsItsRecentPdfsOnce) {
  const fs::path a = folder("a");
  const fs::path later = box.path() / "later";
  const std::vector<EnabledFolder> list = {
      {a, "A", DocumentOrigin::WatchedFolder},
      {later, "Später", DocumentOrigin::Downloads},
  };
  watcher->restart_folder_watch(list);

  const std::int64_t now = clock.wall_millis();
  test::set_mtime(box.file("later/new.pdf", "x"), now - 10'000);
  test::set_mtime(box.file("later/old.pdf", "x"), now - 900'000);
  test::set_mtime(box.file("later/notes.txt", "x"), now);
  // Recent as well, but folder a was present at the rebuild before, so its files are left to the
  // stream's events and must not be sent by this rebuild.
  test::set_mtime(box.file("a/already-there.pdf", "x"), now);
  watcher->restart_folder_watch(list);

  EXPECT_TRUE(log.contains(LogLevel::Info, "Später appeared"));
  EXPECT_EQ(describe(messages()), describe(std::vector{pdf(later / "new.pdf", DocumentOrigin::Downloads)}));
  EXPECT_EQ(watcher->present(), (std::vector<fs::path>{a, later}));

  // It was present at this rebuild, so the next one does not search it again.
  watcher->restart_folder_watch(list);
  EXPECT_TRUE(messages().empty());
}

// What came while the program was not running: the first rebuild (the
// start) sends each folder's recent PDFs, as for an appeared folder; later
// rebuilds of the same folders send nothing.
TEST_F(FolderWatcherTest, TheFirstRebuildSendsTheRecentFilesOfEveryFolder) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  const std::int64_t now = clock.wall_millis();
  test::set_mtime(box.file("a/fresh.pdf", "x"), now - 10'000);
  test::set_mtime(box.file("a/old.pdf", "x"), now - 900'000);
  test::set_mtime(box.file("b/also.PDF", "x"), now);
  const std::vector<EnabledFolder> list = {{a, "A", DocumentOrigin::WatchedFolder},
                                           {b, "B", DocumentOrigin::Downloads}};
  watcher->restart_folder_watch(list);
  EXPECT_EQ(describe(messages()), describe(std::vector{
                                      pdf(a / "fresh.pdf", DocumentOrigin::WatchedFolder),
                                      pdf(b / "also.PDF", DocumentOrigin::Downloads),
                                  }));
  // A folder counts as appeared when the rebuild before found it missing. At the first rebuild
  // there is none before it, so the files are sent without that line.
  EXPECT_FALSE(log.contains(LogLevel::Info, "A appeared"));

  watcher->restart_folder_watch(list);
  EXPECT_TRUE(messages().empty());
}

// A start while paused or unpaired watches nothing; the first rebuild with
// folders is the one that looks.
TEST_F(FolderWatcherTest, AnEmptyFirstRebuildLeavesTheSearchToTheNextOne) {
  const fs::path a = folder("a");
  test::set_mtime(box.file("a/fresh.pdf", "x"), clock.wall_millis());
  watcher->restart_folder_watch({});
  watcher->restart_folder_watch({{a, "A", DocumentOrigin::WatchedFolder}});
  EXPECT_EQ(describe(messages()), describe(std::vector{pdf(a / "fresh.pdf", DocumentOrigin::WatchedFolder)}));
}

// The first rebuild finds the folder missing, and the empty one clears that note. When the folder
// exists at the third, it is neither known as missing nor is this the first rebuild with folders,
// so its new PDF is not sent and no line says that it appeared.
TEST_F(FolderWatcherTest, AnEmptyRebuildForgetsTheMissingFolders) {
  const fs::path later = box.path() / "later";
  const std::vector<EnabledFolder> list = {{later, "Later", DocumentOrigin::WatchedFolder}};
  watcher->restart_folder_watch(list);
  watcher->restart_folder_watch({});
  test::set_mtime(box.file("later/new.pdf", "x"), clock.wall_millis());
  watcher->restart_folder_watch(list);
  EXPECT_FALSE(log.contains(LogLevel::Info, "Later appeared"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(FolderWatcherTest, GoingAwayStopsEverythingAndClosesTheChannel) {
  watcher->restart_folder_watch(
      {{folder("a"), "A", DocumentOrigin::WatchedFolder}, {home(), "Home", DocumentOrigin::WatchedFolder}});
  // Destroys the watcher while the test still shares the channel, so its state can be looked at
  // afterwards. The closed channel tells a reader that no more messages will come.
  watcher.reset();
  EXPECT_TRUE(channel->is_closed());
  std::lock_guard lock(fake.state().m);
  EXPECT_EQ(fake.state().streams_stopped, 1);
  EXPECT_EQ(fake.state().entry_watches_ended, 1);
}

}  // namespace
}  // namespace tessaro
