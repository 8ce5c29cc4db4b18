#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

// The variable's value when it is set and not empty.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder.
Result<std::filesystem::path> xdg_app_dir(const char* variable, const char* home_relative) {
  if (const char* v = env_value(variable); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v) / build::APP_ID;
  }
  auto home = home_dir();
  if (!home) return home.take_error();
  return *home / home_relative / build::APP_ID;
}

Error errno_error(const std::filesystem::path& path, const char* what, int err) {
  return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (const char* v = env_value("HOME")) return std::filesystem::path(v);

  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) return Error::io(fmt::format("user database: {}", std::strerror(rc)));
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return Error{ErrorKind::NotFound, {}, fmt::format("no home folder for uid {}", ::getuid())};
  }
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path temp_dir() {
  if (const char* v = env_value("TMPDIR")) return v;
  return "/tmp";
}

Result<std::filesystem::path> data_dir() { return xdg_app_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> log_dir() { return xdg_app_dir("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path runtime_dir() {
  if (const char* v = env_value("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v) / build::APP_ID;
  }
  // The uid in the name keeps users apart in a shared /tmp.
  return temp_dir() / fmt::format("{}-{}", build::APP_ID, ::getuid());
}

Result<void> ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::io(fmt::format("could not create {}: {}", path.string(), ec.message()));

  // Through a descriptor opened without following links, so that what we
  // check is what we change: a link planted at the last component would
  // otherwise hand the mode change (and our files) to its target.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(path, "could not open folder", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(path, "could not stat", errno);
  if (st.st_uid != ::geteuid()) {
    return Error::io(fmt::format("{} belongs to uid {}, not to us", path.string(), st.st_uid));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return errno_error(path, "could not set mode 0700 on", errno);
  }
  return Ok{};
}

}  // namespace tessaro
