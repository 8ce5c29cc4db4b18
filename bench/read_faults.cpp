// A share whose reads fail for a while, for the fault probes: preloaded
// into the program (LD_PRELOAD), it fails read() with EIO on every regular
// file below one folder while a flag file exists, the way a network share
// or a failing disk does. Everything else reads as ever: the program's own
// descriptors, its data folder, its sockets.
//
//   TESSARO_PROBE_FAIL_READS_UNDER=/probe/home/Downloads   the folder (canonical)
//   TESSARO_PROBE_FAIL_READS_WHILE=/probe/fail-reads       the flag file
//
// Not part of the program; built with the fault probes only.

// The fortified headers make read() an inline wrapper, which this file
// replaces.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);

// Whether a read of `fd` is to fail now. Only system calls that are no
// read() themselves, so nothing here comes back into the shim.
bool failing(int fd) {
  const char* under = std::getenv("TESSARO_PROBE_FAIL_READS_UNDER");
  const char* flag = std::getenv("TESSARO_PROBE_FAIL_READS_WHILE");
  if (under == nullptr || flag == nullptr || *under == '\0') return false;
  if (::access(flag, F_OK) != 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const std::size_t length = std::strlen(under);
  return std::strncmp(target, under, length) == 0 && target[length] == '/';
}

}  // namespace

extern "C" {

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's own names differ
ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count);
}

// What read() becomes where the buffer's size is known and the build
// fortifies.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t buffer_size) {
  static const auto real = reinterpret_cast<ReadChkFn>(::dlsym(RTLD_NEXT, "__read_chk"));
  if (failing(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, buffer_size);
}

}  // extern "C"
