#include "platform/linux/inotify_source.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/sandbox.hpp"

namespace tessaro {

// Readable failures.
static void PrintTo(const FsEvent& e, std::ostream* os) {
  *os << "kind " << static_cast<int>(e.kind) << " " << e.path.native();
}

namespace {

TEST(InotifyEventKind, Table) {
  struct Case {
    std::uint32_t mask;
    FsEventKind kind;
  };
  const Case cases[] = {
      {IN_CREATE, FsEventKind::Created},       {IN_CREATE | IN_ISDIR, FsEventKind::Created},
      {IN_MOVED_TO, FsEventKind::Renamed},     {IN_MODIFY, FsEventKind::Modified},
      {IN_CLOSE_WRITE, FsEventKind::Modified}, {IN_ATTRIB, FsEventKind::Metadata},
      {IN_DELETE, FsEventKind::Removed},       {IN_MOVED_FROM, FsEventKind::Removed},
      {IN_ACCESS, FsEventKind::Access},        {IN_CLOSE_NOWRITE, FsEventKind::Access},
      {IN_Q_OVERFLOW, FsEventKind::Error},     {0, FsEventKind::Unspecified},
  };
  for (const auto& c : cases) EXPECT_EQ(inotify_event_kind(c.mask), c.kind) << std::hex << c.mask;
}

TEST(InotifyFailureText, AnExhaustedLimitSaysWhatToRaise) {
  struct Case {
    const char* call;
    int error;
    const char* advice;  // empty: the system's text alone
  };
  const Case cases[] = {
      {"inotify_add_watch", ENOSPC, "raise fs.inotify.max_user_watches"},
      {"inotify_init1", EMFILE, "raise fs.inotify.max_user_instances"},
      {"inotify_init1", EMFILE, "ulimit -n"},
      {"eventfd", EMFILE, "ulimit -n"},
      {"inotify_init1", ENFILE, "raise fs.file-max"},
      {"inotify_add_watch", ENOENT, ""},
      {"inotify_add_watch", EACCES, ""},
  };
  for (const auto& c : cases) {
    const std::string text = inotify_failure_text(c.call, c.error);
    EXPECT_TRUE(text.starts_with(std::string(c.call) + ": " + std::strerror(c.error))) << text;
    if (*c.advice != '\0') {
      EXPECT_NE(text.find(c.advice), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("raise"), std::string::npos) << text;
    }
  }
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what the kernel needs; only a broken watch waits this long.
constexpr Millis kPatience = 10s;

void touch(const fs::path& path) { std::ofstream(path) << "%PDF-1.4"; }

// The next event the stream delivered.
FsEvent next(Channel<FsEvent>& events) {
  Result<FsEvent> got = events.recv_for(kPatience);
  if (!got) return FsEvent{FsEventKind::Unspecified, "(nothing within the patience)", {}};
  return std::move(got).value();
}

TEST(InotifyStream, AFolderThatGoesAwayIsReportedOnceAndNoLonger) {
  struct Case {
    const char* name;
    bool moved;  // else deleted
  };
  test::Sandbox box;
  for (const Case c : {Case{"deleted", false}, Case{"moved", true}}) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<Channel<FsEvent>>(system_clock());
    auto opened = open_inotify_stream([events](const FsEvent& e) { (void)events->send(e); });
    ASSERT_TRUE(opened) << opened.error().detail;
    const std::unique_ptr<FsEventStream> stream = std::move(opened).value();
    const fs::path gone = box.path() / c.name;
    const fs::path stays = box.path() / (std::string(c.name) + " stays");
    fs::create_directories(gone);
    fs::create_directories(stays);
    ASSERT_TRUE(stream->add_folder(gone));
    ASSERT_TRUE(stream->add_folder(stays));

    const fs::path elsewhere = box.path() / (std::string(c.name) + " elsewhere");
    if (c.moved) {
      fs::rename(gone, elsewhere);
    } else {
      fs::remove_all(gone);
    }
    EXPECT_EQ(next(*events), (FsEvent{FsEventKind::FolderGone, gone, {}}));
    // Nothing more for it, neither the IN_IGNORED after a move nor what
    // lands in the moved folder: either would come before this.
    if (c.moved) touch(elsewhere / "x.pdf");
    touch(stays / "y.pdf");
    EXPECT_EQ(next(*events), (FsEvent{FsEventKind::Created, stays / "y.pdf", {}}));
    stream->stop();
  }
}

TEST(InotifyEntryChanges, AFolderMovedAwayEndsTheWatchWithoutAReason) {
  test::Sandbox box;
  const fs::path home = box.path() / "home";
  fs::create_directories(home);
  auto changes = open_inotify_entry_changes(home);
  ASSERT_TRUE(changes) << changes.error().detail;
  fs::rename(home, box.path() / "elsewhere");
  // Had the move not ended it, this entry would be the next change.
  touch(box.path() / "elsewhere" / "x.pdf");
  EXPECT_EQ((*changes)->wait(), FolderEntryChanges::Wait::Failed);
  EXPECT_EQ((*changes)->failure(), "");
}

// The numbers of this process's inotify descriptors.
std::vector<int> inotify_descriptors() {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == "anon_inode:inotify") out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

TEST(InotifyStream, ADescriptorBrokenUnderTheReaderIsReportedWithItsReason) {
  test::Sandbox box;
  const std::vector<int> before = inotify_descriptors();
  auto events = std::make_shared<Channel<FsEvent>>(system_clock());
  auto opened = open_inotify_stream([events](const FsEvent& e) { (void)events->send(e); });
  ASSERT_TRUE(opened) << opened.error().detail;
  const std::unique_ptr<FsEventStream> stream = std::move(opened).value();
  ASSERT_TRUE(stream->add_folder(box.path()));
  int ours = -1;
  for (int fd : inotify_descriptors()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) ours = fd;
  }
  ASSERT_NE(ours, -1);

  // A pipe with no writer hangs up: put in place of the inotify descriptor,
  // it is what a broken descriptor looks like to poll. The stream closes it
  // at the end like its own.
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  ::close(pipe_fds[1]);
  ASSERT_EQ(::dup2(pipe_fds[0], ours), ours);
  ::close(pipe_fds[0]);
  // The reader's poll still waits on the old instance; one event there
  // brings it round to the broken descriptor.
  touch(box.path() / "wake.pdf");

  FsEvent got = next(*events);
  while (got.kind == FsEventKind::Created || got.kind == FsEventKind::Modified) got = next(*events);
  EXPECT_EQ(got.kind, FsEventKind::Error);
  EXPECT_FALSE(got.detail.empty());  // an empty detail would read as an overflow
  stream->stop();
}

}  // namespace
}  // namespace tessaro
