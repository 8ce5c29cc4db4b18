// The folder watcher and the settle loop on the real kernel: inotify in a
// sandbox folder, the real clock. Every wait is bounded and waits for a
// condition (a message, a hand-over); an absence is shown by a later
// message on the same descriptor that has to come after it.
#include "pipeline/watch/watcher.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/watched_folders.hpp"
#include "headless/headless_shell.hpp"
#include "pipeline/watch/folder_watching.hpp"
#include "pipeline/watch/settle.hpp"
#include "support/recording_events.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what the kernel needs; only a broken watch waits this long.
constexpr Millis kPatience = 10s;
// A hand-over needs the 2 s of quiet and up to one more check; an appeared
// folder adds the 2 s before its re-check.
constexpr Millis kSettlePatience = 20s;

void write_file(const fs::path& path, const std::string& contents, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out << contents;
  out.close();
  ASSERT_TRUE(out.good()) << path;
}

std::string pdf_path_of(const WatchMessage& m) {
  if (const auto* p = std::get_if<WatchMessage::Pdf>(&m.value)) return p->path.native();
  return "(rescan)";
}

}  // namespace

// Readable failures.
static void PrintTo(const WatchMessage& m, std::ostream* os) { *os << pdf_path_of(m); }
static void PrintTo(const SettledFile& f, std::ostream* os) { *os << f.path.native(); }

namespace {

// Threads of this process whose name is `name` (the kernel's 15 bytes).
int threads_named(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name.substr(0, 15)) ++n;
  }
  return n;
}

// A joined thread may still be listed for a moment while the kernel lets
// it go.
bool eventually_no_threads_named(std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (threads_named(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class InotifyWatcherTest : public ::testing::Test {
 protected:
  InotifyWatcherTest() { fs::create_directories(home); }

  fs::path folder(const std::string& name) {
    const fs::path p = box.path() / name;
    fs::create_directories(p);
    return p;
  }

  std::optional<WatchMessage> next() {
    Result<WatchMessage> got = channel->recv_for(kPatience);
    if (!got) return std::nullopt;
    return std::move(got).value();
  }

  // Every message up to and including the first Pdf for `path`.
  std::vector<WatchMessage> until_pdf(const fs::path& path) {
    std::vector<WatchMessage> seen;
    while (auto m = next()) {
      seen.push_back(*m);
      if (pdf_path_of(*m) == path.native()) return seen;
    }
    ADD_FAILURE() << "no message for " << path;
    return seen;
  }

  test::Sandbox box;
  const fs::path home = box.path() / "home";
  test::ScopedEnv home_env{"HOME", home.native()};
  std::shared_ptr<WatchChannel> channel = std::make_shared<WatchChannel>(system_clock());
  std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<FolderWatcher> watcher = std::make_unique<FolderWatcher>(channel, pending, system_clock());
};

TEST_F(InotifyWatcherTest, APdfWrittenIntoAWatchedFolderIsReported) {
  const fs::path w = folder("w");
  watcher->restart_folder_watch({{w, "W", DocumentOrigin::Downloads}});
  write_file(w / "Rechnung.pdf", "%PDF-1.4 ...");

  const auto seen = until_pdf(w / "Rechnung.pdf");
  for (const auto& m : seen) {
    EXPECT_EQ(m, (WatchMessage{WatchMessage::Pdf{w / "Rechnung.pdf", DocumentOrigin::Downloads}}));
  }
}

TEST_F(InotifyWatcherTest, FilesInASubfolderAndOtherFilesAreNotReported) {
  const fs::path w = folder("w");
  watcher->restart_folder_watch({{w, "W", DocumentOrigin::WatchedFolder}});
  fs::create_directory(w / "sub");
  write_file(w / "sub" / "inner.pdf", "%PDF-1.4");
  write_file(w / "notes.txt", "x");
  write_file(w / "last.pdf", "%PDF-1.4");

  // One descriptor delivers in order: had the others been reported, they
  // would have come first.
  for (const auto& m : until_pdf(w / "last.pdf")) EXPECT_EQ(pdf_path_of(m), (w / "last.pdf").native());
}

TEST_F(InotifyWatcherTest, APdfRenamedOrMovedIntoTheFolderIsReported) {
  const fs::path w = folder("w");
  const fs::path outside = folder("outside");
  watcher->restart_folder_watch({{w, "W", DocumentOrigin::Downloads}});

  write_file(w / "Ticket.pdf.part", "%PDF-1.4");  // as a browser downloads
  fs::rename(w / "Ticket.pdf.part", w / "Ticket.pdf");
  for (const auto& m : until_pdf(w / "Ticket.pdf")) EXPECT_EQ(pdf_path_of(m), (w / "Ticket.pdf").native());

  write_file(outside / "Voucher.pdf", "%PDF-1.4");
  fs::rename(outside / "Voucher.pdf", w / "Voucher.pdf");
  for (const auto& m : until_pdf(w / "Voucher.pdf")) EXPECT_EQ(pdf_path_of(m), (w / "Voucher.pdf").native());
}

TEST_F(InotifyWatcherTest, AMissingFolderIsAnnouncedAndTakenUpByTheNextRebuild) {
  const fs::path w = folder("w");
  const fs::path later = w / "later";
  const std::vector<EnabledFolder> list = {
      {w, "W", DocumentOrigin::WatchedFolder},
      {later, "Later", DocumentOrigin::MyjackTemp},
  };
  watcher->restart_folder_watch(list);

  fs::create_directory(later);
  const auto announced = next();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(*announced, WatchMessage{WatchMessage::Rescan{}});

  write_file(later / "early.pdf", "%PDF-1.4");  // before its folder is watched
  watcher->restart_folder_watch(list);
  ASSERT_EQ(channel->size(), 1U);  // sent by the rebuild itself
  EXPECT_EQ(channel->try_recv(), (WatchMessage{WatchMessage::Pdf{later / "early.pdf", DocumentOrigin::MyjackTemp}}));

  write_file(later / "late.pdf", "%PDF-1.4");
  for (const auto& m : until_pdf(later / "late.pdf")) {
    EXPECT_EQ(m, (WatchMessage{WatchMessage::Pdf{later / "late.pdf", DocumentOrigin::MyjackTemp}}));
  }
}

TEST_F(InotifyWatcherTest, AMissingFolderBelowALinkedFolderIsAnnouncedInEitherForm) {
  // The watched folder is listed through a link, the missing one by its
  // real path: the kernel names the new entry under the link.
  const fs::path real = fs::canonical(folder("real"));
  const fs::path link = box.path() / "link";
  fs::create_directory_symlink(real, link);
  watcher->restart_folder_watch({
      {link, "Link", DocumentOrigin::WatchedFolder},
      {real / "later", "Later", DocumentOrigin::WatchedFolder},
  });
  fs::create_directory(real / "later");
  EXPECT_EQ(next(), WatchMessage{WatchMessage::Rescan{}});
}

TEST_F(InotifyWatcherTest, AWatchedFolderThatGoesAwaySendsRescan) {
  struct Case {
    std::string name;
    bool is_home;  // watched by the home thread, else in the stream
    bool moved;    // moved away, else deleted
  };
  const Case cases[] = {
      {"deleted", false, false},
      {"moved", false, true},
      {"home deleted", true, false},
      {"home moved", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A watch of its own for each case, so no message of the previous one
    // is left in the channel.
    channel = std::make_shared<WatchChannel>(system_clock());
    watcher = std::make_unique<FolderWatcher>(channel, pending, system_clock());
    const fs::path gone = c.is_home ? home : folder(c.name);
    const fs::path stays = folder(c.name + " stays");
    watcher->restart_folder_watch({
        {gone, "Gone", DocumentOrigin::WatchedFolder},
        {stays, "Stays", DocumentOrigin::WatchedFolder},
    });
    const fs::path moved_to = box.path() / (c.name + " elsewhere");
    if (c.moved) {
      fs::rename(gone, moved_to);
    } else {
      fs::remove_all(gone);
    }
    EXPECT_EQ(next(), WatchMessage{WatchMessage::Rescan{}});

    // Whatever lands in the moved folder is no file of the listed path:
    // had it been reported, it would come before the file in `stays`.
    if (c.moved) write_file(moved_to / "x.pdf", "%PDF-1.4");
    write_file(stays / "y.pdf", "%PDF-1.4");
    for (const auto& m : until_pdf(stays / "y.pdf")) EXPECT_EQ(pdf_path_of(m), (stays / "y.pdf").native());
    fs::create_directories(home);
  }
}

TEST_F(InotifyWatcherTest, TheHomeFolderIsComparedAtEachEntryChange) {
  const fs::path downloads = folder("home/Downloads");
  watcher->restart_folder_watch({
      {downloads, "Downloads", DocumentOrigin::Downloads},
      {home, "Benutzerordner", DocumentOrigin::WatchedFolder},
  });
  const auto in_home = [&](const char* name) {
    return WatchMessage{WatchMessage::Pdf{home / name, DocumentOrigin::WatchedFolder}};
  };

  write_file(home / "a.pdf", "%PDF-1.4");
  EXPECT_EQ(until_pdf(home / "a.pdf"), std::vector{in_home("a.pdf")});

  // A write into a.pdf changes no entry of the home folder; the next entry
  // change reports it together with the new file.
  write_file(home / "a.pdf", " more", std::ios::app);
  write_file(home / "b.pdf", "%PDF-1.4");
  EXPECT_EQ(until_pdf(home / "b.pdf"), (std::vector{in_home("a.pdf"), in_home("b.pdf")}));

  // A PDF in Downloads, below the home folder, comes from the stream alone.
  write_file(downloads / "x.pdf", "%PDF-1.4");
  for (const auto& m : until_pdf(downloads / "x.pdf")) {
    EXPECT_EQ(m, (WatchMessage{WatchMessage::Pdf{downloads / "x.pdf", DocumentOrigin::Downloads}}));
  }
}

TEST_F(InotifyWatcherTest, ARebuildWithAnotherListStopsTheOldWatch) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  watcher->restart_folder_watch({{a, "A", DocumentOrigin::WatchedFolder}});
  watcher->restart_folder_watch({{b, "B", DocumentOrigin::WatchedFolder}});
  write_file(a / "x.pdf", "%PDF-1.4");
  write_file(b / "y.pdf", "%PDF-1.4");
  for (const auto& m : until_pdf(b / "y.pdf")) EXPECT_EQ(pdf_path_of(m), (b / "y.pdf").native());
}

TEST_F(InotifyWatcherTest, GoingAwayJoinsBothThreadsAndClosesTheChannel) {
  // Threads of an earlier test's watcher, joined but perhaps still listed.
  ASSERT_TRUE(eventually_no_threads_named(kFileEventsThreadName));
  ASSERT_TRUE(eventually_no_threads_named(kHomeFolderWatchThreadName));
  watcher->restart_folder_watch({
      {folder("w"), "W", DocumentOrigin::WatchedFolder},
      {home, "Benutzerordner", DocumentOrigin::WatchedFolder},
  });
  EXPECT_EQ(threads_named(kFileEventsThreadName), 1);
  EXPECT_EQ(threads_named(kHomeFolderWatchThreadName), 1);

  watcher.reset();
  EXPECT_TRUE(channel->is_closed());
  EXPECT_TRUE(eventually_no_threads_named(kFileEventsThreadName));
  EXPECT_TRUE(eventually_no_threads_named(kHomeFolderWatchThreadName));
}

TEST_F(InotifyWatcherTest, NoDescriptorLeftIsLoggedWithWhatToRaise) {
  const fs::path w = folder("w");
  LogCapture log;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor number becomes the limit: nothing new opens.
  const int lowest = ::dup(STDERR_FILENO);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  watcher->restart_folder_watch({{w, "W", DocumentOrigin::WatchedFolder}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  const auto entries = log.entries();
  const auto line = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == LogLevel::Warn && e.message.starts_with("cannot watch W: inotify_init1: ");
  });
  ASSERT_NE(line, entries.end());
  EXPECT_NE(line->message.find("fs.inotify.max_user_instances"), std::string::npos) << line->message;
  EXPECT_TRUE(log.contains(LogLevel::Info, "watching 0 folders, 0 not there yet"));
}

// The whole road to the intake: a core on the real clock, the loop on its
// task pool, the watch rebuilt from the settings, the core's events routed
// to the watch as the composition root routes them.
class SettleToIntakeTest : public ::testing::Test {
 protected:
  SettleToIntakeTest() {
    fs::create_directories(home);
    core = create_core(shell, system_clock(), data.path());
    core->set_events(events);
    set_device_token(*core, "tok-1");
    auto store = core->store().lock();
    store->settings.agency = Agency{"Reisebüro Sonnenschein", std::nullopt, std::nullopt, std::nullopt};
    store->settings.watch_folders = {w.native(), later.native()};
  }
  ~SettleToIntakeTest() override {
    // The loop ends with its channel; the core's pool joins it and any
    // re-check still under way before the watching goes.
    if (watching) watching->stop();
    core.reset();
    watching.reset();
  }

  void start_watching() {
    watching = std::make_unique<FolderWatching>(*core, inotify_backend(),
                                                [sink = intake](const fs::path& path, DocumentOrigin origin) {
                                                  (void)sink->send(SettledFile{path, origin});
                                                  return IntakeOutcome{IntakeEnd::Accepted, {}, std::nullopt, {}};
                                                });
    events.on_restart_folder_watch = [w = watching.get()](const std::vector<EnabledFolder>& folders) {
      w->restart(folders);
    };
    events.on_recheck_folders = [w = watching.get()] { w->recheck(); };
    watching->start();
  }

  // The next path handed to the intake.
  std::optional<SettledFile> handed() {
    Result<SettledFile> got = intake->recv_for(kSettlePatience);
    if (!got) return std::nullopt;
    return std::move(got).value();
  }

  test::Sandbox box;
  test::Sandbox data;
  const fs::path home = box.path() / "home";
  test::ScopedEnv home_env{"HOME", home.native()};
  const fs::path w = box.path() / "w";
  const fs::path later = box.path() / "w" / "later";
  HeadlessShell shell;
  test::RecordingCoreEvents events;
  std::shared_ptr<Core> core;
  std::unique_ptr<FolderWatching> watching;
  std::shared_ptr<Channel<SettledFile>> intake = std::make_shared<Channel<SettledFile>>(system_clock());
};

TEST_F(SettleToIntakeTest, EachSettledPdfIsHandedOverOnceAndAnAppearedFolderIsTakenUp) {
  fs::create_directories(w);
  start_watching();
  restart_watchers(*core);

  write_file(w / "a.pdf", "%PDF-1.4 a");
  EXPECT_EQ(handed(), (SettledFile{w / "a.pdf", DocumentOrigin::WatchedFolder}));
  write_file(w / "b.pdf", "%PDF-1.4 b");
  // A second hand-over of a.pdf would have come before b.pdf's.
  EXPECT_EQ(handed(), (SettledFile{w / "b.pdf", DocumentOrigin::WatchedFolder}));
  EXPECT_EQ(watching->pending(), 0U);

  // Made inside a watched folder: announced, re-checked, searched.
  fs::create_directory(later);
  write_file(later / "c.pdf", "%PDF-1.4 c");
  EXPECT_EQ(handed(), (SettledFile{later / "c.pdf", DocumentOrigin::WatchedFolder}));
  EXPECT_EQ(intake->size(), 0U);
  EXPECT_EQ(events.count("recheck_folders"), 1U);
}

TEST_F(SettleToIntakeTest, AFolderMadeAgainBetweenTwoRechecksIsWatchedAgain) {
  fs::create_directories(w);
  start_watching();
  restart_watchers(*core);

  // Deleted and made again, or moved away and another made in its place:
  // the path and its existence are as before, the folder is another one.
  const std::vector<std::function<void()>> replacements = {
      [&] { fs::remove_all(w); },
      [&] { fs::rename(w, box.path() / "w-old"); },
  };
  int n = 0;
  for (const auto& replace : replacements) {
    SCOPED_TRACE(n);
    replace();
    fs::create_directories(w);
    watching->recheck();
    watching->recheck();
    const fs::path file = w / ("new-" + std::to_string(n++) + ".pdf");
    write_file(file, "%PDF-1.4 new");
    EXPECT_EQ(handed(), (SettledFile{file, DocumentOrigin::WatchedFolder}));
  }
}

}  // namespace
}  // namespace tessaro
