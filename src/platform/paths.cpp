#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "runtime/fd_io.hpp"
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

// ---- the XDG user directories ----

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The names of a path, without empty and "." names; none when a name is
// "..", which could lead out of the folder the line seems to name.
std::optional<std::vector<std::string_view>> path_names(std::string_view text) {
  std::vector<std::string_view> names;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('/'), text.size());
    const std::string_view name = text.substr(0, end);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") names.push_back(name);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return names;
}

// A quoted value taken apart: whether it opened with "$HOME", and the
// rest unescaped.
struct QuotedValue {
  bool below_home = false;
  std::string text;
};

// The value between the double quotes that open `rest`; none when the
// quotes do not close, an expansion other than the leading "$HOME" is asked
// for, a NUL byte is met or more than a comment follows.
std::optional<QuotedValue> quoted_value(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  QuotedValue value;
  // "$HOMEX" is another variable: the caller finds "X" where it wants "/".
  if (rest.starts_with("$HOME")) {
    value.below_home = true;
    rest.remove_prefix(5);
  }
  bool closed = false;
  while (!rest.empty()) {
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && !rest.empty() && std::string_view("\"\\$`").find(rest.front()) != std::string_view::npos) {
      value.text.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    if (c == '$' || c == '`' || c == '\0') return std::nullopt;
    value.text.push_back(c);
  }
  if (!closed) return std::nullopt;
  rest = skip_blanks(rest);
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return value;
}

// One line's folder for its key: the folder, or none for "switched off".
// Not a folder at all (the outer none) when the line cannot be followed.
std::optional<std::optional<std::filesystem::path>> user_dir_value(std::string_view rest,
                                                                   const std::filesystem::path& home) {
  const auto value = quoted_value(rest);
  if (!value) return std::nullopt;
  const std::string_view text(value->text);
  if (value->below_home ? !(text.empty() || text.front() == '/') : !text.starts_with('/')) return std::nullopt;
  const auto names = path_names(text);
  if (!names) return std::nullopt;

  std::filesystem::path folder = value->below_home ? home : std::filesystem::path("/");
  // The home folder itself, written either way, switches the folder off.
  const auto home_names = path_names(home.native());
  const bool is_home =
      value->below_home ? names->empty() : home.native().starts_with('/') && home_names && *names == *home_names;
  if (is_home) return std::optional<std::filesystem::path>{};
  for (const std::string_view name : *names) folder /= std::string(name);
  return std::optional<std::filesystem::path>(std::move(folder));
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

UserDirs parse_user_dirs(std::string_view text, const std::filesystem::path& home) {
  struct Key {
    std::string_view name;
    std::optional<std::filesystem::path> UserDirs::*folder;
  };
  static constexpr Key kKeys[] = {
      {"XDG_DESKTOP_DIR", &UserDirs::desktop},
      {"XDG_DOCUMENTS_DIR", &UserDirs::documents},
      {"XDG_DOWNLOAD_DIR", &UserDirs::download},
  };
  UserDirs dirs;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = skip_blanks(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    for (const Key& key : kKeys) {
      if (!line.starts_with(key.name)) continue;
      std::string_view rest = skip_blanks(line.substr(key.name.size()));
      if (rest.empty() || rest.front() != '=') break;  // another key, or no assignment
      if (auto folder = user_dir_value(skip_blanks(rest.substr(1)), home)) dirs.*key.folder = std::move(*folder);
      break;
    }
  }
  return dirs;
}

std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
  if (const char* v = env_value("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v) / "user-dirs.dirs";
  }
  return home / ".config/user-dirs.dirs";
}

UserDirs read_user_dirs(const std::filesystem::path& home) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the caller; fstat
  // then turns it away.
  const UniqueFd fd(::open(user_dirs_file(home).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  if (read_up_to(fd.get(), kMaxUserDirsBytes + 1, text) != 0 || text.size() > kMaxUserDirsBytes) return {};
  return parse_user_dirs(text, home);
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
