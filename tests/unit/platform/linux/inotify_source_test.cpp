#include "platform/linux/inotify_source.hpp"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessaro {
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

}  // namespace
}  // namespace tessaro
