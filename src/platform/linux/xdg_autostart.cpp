// The login item of Linux: an XDG autostart entry, on while it exists.
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "build_config.hpp"
#include "platform/paths.hpp"
#include "runtime/child_process.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

Error errno_error(std::string_view what, const fs::path& path, int err) {
  return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// The temporary sibling: removed when it goes, unless it was renamed into
// place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  void committed() { path_.clear(); }

 private:
  fs::path path_;
};

Result<void> write_entry_file(const fs::path& folder, std::string_view contents) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::io(fmt::format("could not create {}: {}", folder.string(), ec.message()));

  // A leading dot and no ".desktop" at the end: a session that reads the
  // folder meanwhile never takes the half-written file for an entry.
  std::string name_template = (folder / ("." + autostart_file_name() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(name_template.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno_error("could not create a temporary file in", folder, errno);
  TempFile temp(name_template);

  if (const int err = write_all(fd.get(), contents); err != 0) return errno_error("could not write", temp.path(), err);
  // mkostemp made it 0600; an autostart entry is ordinarily readable by all,
  // like every other desktop entry, and holds nothing private.
  if (::fchmod(fd.get(), 0644) != 0) return errno_error("could not set the mode of", temp.path(), errno);
  if (const int err = sync_fd(fd.get()); err != 0) return errno_error("could not flush", temp.path(), err);
  if (!fd.close_now()) return errno_error("could not close", temp.path(), errno);

  const fs::path target = folder / autostart_file_name();
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return errno_error("could not move the entry into place at", target, errno);
  }
  temp.committed();
  // The folder's own entry is what makes the rename durable; a failure here
  // loses nothing that is not already in place, so it is not reported.
  (void)sync_folder(folder);
  return Ok{};
}

Result<void> remove_entry_file(const fs::path& folder) {
  const fs::path target = folder / autostart_file_name();
  if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return errno_error("could not remove", target, errno);
  }
  return Ok{};
}

// The key-file layer of a desktop entry's string value: a reader turns
// these escapes back before it looks at the Exec quoting.
std::string key_file_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// "%" starts a field code anywhere on the Exec line, quoted or not, so a
// literal one is doubled.
std::string field_code_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

Result<fs::path> autostart_dir() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') return fs::path(config_home) / "autostart";
  auto home = home_dir();
  if (!home) return home.take_error();
  return *home / ".config" / "autostart";
}

std::string autostart_file_name() { return std::string(build::APP_ID) + ".desktop"; }

std::string desktop_exec_quote(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> autostart_desktop_entry(const fs::path& executable) {
  const std::string& path = executable.native();
  if (!executable.is_absolute()) {
    return Error{ErrorKind::Invalid, {}, fmt::format("executable path is not absolute: {}", path)};
  }
  if (!is_valid_utf8(path)) {
    return Error{ErrorKind::Invalid, {}, fmt::format("executable path is not UTF-8: {}", utf8_lossy(path))};
  }
  const std::string exec =
      key_file_escape(field_code_escape(desktop_exec_quote(path) + " " + std::string(kAutostartArgument)));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "X-GNOME-Autostart-enabled=true\n"
      "NoDisplay=true\n",
      key_file_escape(build::PRODUCT_NAME), exec);
}

Result<void> set_login_item(bool on) {
  auto folder = autostart_dir();
  if (!folder) return folder.take_error();
  if (!on) return remove_entry_file(*folder);
  auto executable = current_executable();
  if (!executable) return executable.take_error();
  return set_login_item(true, *folder, *executable);
}

Result<void> set_login_item(bool on, const fs::path& folder, const fs::path& executable) {
  if (!on) return remove_entry_file(folder);
  auto entry = autostart_desktop_entry(executable);
  if (!entry) return entry.take_error();
  return write_entry_file(folder, *entry);
}

bool login_item_enabled() {
  auto folder = autostart_dir();
  return folder && login_item_enabled(*folder);
}

bool login_item_enabled(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / autostart_file_name(), ec);
}

}  // namespace tessaro
