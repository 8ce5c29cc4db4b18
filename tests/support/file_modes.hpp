// Test aid: the permission bits and the modification time of a path, and a
// umask for a scope.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

namespace tessaro::test {

// The permission bits of `path` itself (a link is not followed); a failed
// look is a test failure.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the entry's own modification time (a link itself, not its target),
// in milliseconds since the epoch.
inline void set_mtime(const std::filesystem::path& path, std::int64_t wall_millis) {
  timespec times[2];
  times[0].tv_sec = wall_millis / 1000;
  times[0].tv_nsec = (wall_millis % 1000) * 1'000'000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets the process's umask for the scope of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace tessaro::test
