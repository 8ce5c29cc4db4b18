/*
 * Descriptor loops in which EINTR repeats the call and another error returns its errno at once,
 * leaving bytes already moved in place; sync_folder reuses sync_fd.
 */
#include "runtime/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/unique_fd.hpp"

namespace tessaro {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Offset 0 with length 0 covers the file through to its end.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare file name is empty, and open("") fails with ENOENT, so the current
  // directory stands in.
  const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  const int err = sync_fd(fd.get());
  return err == EINVAL ? 0 : err;
}

int read_up_to(int fd, std::uint64_t most, std::string& out) {
  char chunk[64 * 1024];
  std::uint64_t left = most;
  while (left > 0) {
    // With `most` at 100000, full reads ask for 65536 bytes, then 34464, never past the limit.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, left));
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace tessaro
