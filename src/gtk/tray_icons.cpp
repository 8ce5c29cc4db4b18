/*
 * Unpacks the embedded tray icons into a theme folder on disk and leaves files alone whose content
 * already matches. write_tray_icons makes the folder, then compares each asset through holds and
 * replaces it through write_file, so a second run with the same icons writes nothing. The first
 * failure ends the loop and is returned; icons written before it stay in place.
 */
#include "gtk/tray_icons.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/paths.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/unique_fd.hpp"
#include "shell/window/asset_table.hpp"

namespace tessaro {

// The icons of config/tray/hicolor, packed by the build.
std::span<const AssetEntry> tray_icon_assets();

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened counts as different, so a missing icon takes the same path as a
// stale one: it is written.
bool holds(const fs::path& file, const std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream present;
  present << in.rdbuf();
  return std::move(present).str() == bytes;
}

Result<void> write_file(const fs::path& file, const std::string& bytes) {
  // Through a sibling and a rename: a host reading the icon meanwhile sees
  // the old file or the new one, never half of one.
  const fs::path temp = fs::path(file).concat(".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid())
    return Error::io(fmt::format("tray icon {}: {}", temp.string(), std::generic_category().message(errno)));
  if (const int err = write_all(fd.get(), bytes); err != 0) {
    ::unlink(temp.c_str());
    return Error::io(fmt::format("tray icon {}: {}", temp.string(), std::generic_category().message(err)));
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // rename puts the file in place.
  if (!fd.close_now()) {
    ::unlink(temp.c_str());
    return Error::io(fmt::format("tray icon {}: {}", temp.string(), std::generic_category().message(errno)));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Kept before unlink, which may set errno itself.
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io(fmt::format("tray icon {}: {}", file.string(), std::generic_category().message(err)));
  }
  return Ok{};
}

}  // namespace

Result<fs::path> write_tray_icons(const fs::path& folder) {
  if (auto made = ensure_private_dir(folder); !made) return made.take_error();
  const AssetTable table({tray_icon_assets()});
  for (const AssetEntry& entry : tray_icon_assets()) {
    const std::optional<std::string> bytes = table.read(entry.path);
    if (!bytes) return Error::io(fmt::format("tray icon {}: the embedded copy does not unpack", entry.path));
    // Entry paths begin with "/": below the theme's own folder.
    const fs::path file = folder / "hicolor" / fs::path(entry.path).relative_path();
    // With an error_code the call does not throw on a file system error, so the failure leaves as
    // a Result like the others.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error::io(fmt::format("tray icon folder {}: {}", file.parent_path().string(), ec.message()));
    if (holds(file, *bytes)) continue;
    if (auto written = write_file(file, *bytes); !written) return written.take_error();
  }
  return folder;
}

}  // namespace tessaro
