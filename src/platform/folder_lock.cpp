/*
 * Takes an exclusive flock on a lock file without waiting and moves the open descriptor into the
 * FolderLock that keeps it.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessaro {

Result<std::optional<FolderLock>> FolderLock::try_take(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::io(fmt::format("could not open {}: {}", file.string(), std::strerror(errno)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere is a success with an empty optional, so callers must check both
    // layers.
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    return Error::io(fmt::format("could not lock {}: {}", file.string(), std::strerror(errno)));
  }
  return std::optional<FolderLock>(FolderLock(std::move(fd)));
}

}  // namespace tessaro
