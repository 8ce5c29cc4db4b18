// Test aid: sets a file's modification time to the nanosecond, so tests can
// place files exactly at the edges of a time window on the fake clock.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace tessaro::test {

// True when the time was set. The access time is left as it is.
inline bool set_modified_ns(const std::filesystem::path& path, std::int64_t ns) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  std::int64_t seconds = ns / kPerSecond;
  std::int64_t rest = ns % kPerSecond;
  if (rest < 0) {
    rest += kPerSecond;
    --seconds;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(rest)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

inline bool set_modified_ms(const std::filesystem::path& path, std::int64_t ms) {
  return set_modified_ns(path, ms * 1'000'000);
}

}  // namespace tessaro::test
