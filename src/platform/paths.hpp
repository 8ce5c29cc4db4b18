// Where the program keeps things on Linux: the user's folders and the XDG
// base folders, each named after the application identifier.
//
// An XDG variable that is empty or holds a relative path is ignored, as the
// XDG base-directory rules ask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

// HOME when set and not empty, else the user database's entry for this
// user. NotFound when neither knows one.
[[nodiscard]] Result<std::filesystem::path> home_dir();

// TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_dir();

// $XDG_DATA_HOME/<app id>, else ~/.local/share/<app id>.
[[nodiscard]] Result<std::filesystem::path> data_dir();

// $XDG_STATE_HOME/<app id>, else ~/.local/state/<app id>.
[[nodiscard]] Result<std::filesystem::path> log_dir();

// $XDG_RUNTIME_DIR/<app id>; without a runtime folder (no login session),
// <temp>/<app id>-<uid>, which ensure_private_dir refuses when another user
// made it first.
[[nodiscard]] std::filesystem::path runtime_dir();

// The user's own folders as the desktop names them in the XDG user
// directories (a German desktop: ~/Schreibtisch, ~/Dokumente). None where
// the file names no folder the program may follow; the caller then takes
// the English name below the home folder.
struct UserDirs {
  std::optional<std::filesystem::path> desktop;    // XDG_DESKTOP_DIR
  std::optional<std::filesystem::path> documents;  // XDG_DOCUMENTS_DIR
  std::optional<std::filesystem::path> download;   // XDG_DOWNLOAD_DIR

  bool operator==(const UserDirs&) const = default;
};

// The text of a user-dirs.dirs file read the way the desktop reads it, but
// never further than a plain folder name. Pure.
//   XDG_DESKTOP_DIR="$HOME/Schreibtisch"     {home}/Schreibtisch
//   XDG_DOWNLOAD_DIR="/daten/Downloads"      /daten/Downloads
// Blank lines, lines opening with "#" and other keys are passed over;
// blanks before the key and around "=" are allowed. The value stands in
// double quotes, where \", \\, \$ and \` stand for the character after the
// backslash and any other backslash for itself (as the shell reads it); after
// the closing quote only blanks and a "#" comment may follow. It is "$HOME"
// alone or followed by "/", or an absolute path. A line is skipped whole when
// it is none of these: no quotes, a relative path, "~/", "${HOME}", a further
// "$" or "`" (an expansion the program does not do), a ".." name, a NUL byte.
// A value that is the home folder itself is how the desktop switches a folder
// off: that key then names none, since watching the home folder under the
// optional folder's name would take the home folder's own switch. Of the
// lines kept, the last one of a key wins, as when the shell sources the
// file. The paths come without "." names, repeated or trailing "/".
[[nodiscard]] UserDirs parse_user_dirs(std::string_view text, const std::filesystem::path& home);

// $XDG_CONFIG_HOME/user-dirs.dirs, else {home}/.config/user-dirs.dirs.
[[nodiscard]] std::filesystem::path user_dirs_file(const std::filesystem::path& home);

// user_dirs_file parsed. Nothing named when the file is missing, unreadable,
// no regular file or larger than kMaxUserDirsBytes: a desktop writes a few
// hundred bytes. Blocks briefly for the read; takes no lock.
inline constexpr std::uint64_t kMaxUserDirsBytes = 65'536;
[[nodiscard]] UserDirs read_user_dirs(const std::filesystem::path& home);

// Creates `path` with its missing parents and gives the folder itself mode
// 0700. Refuses a final component that is a symbolic link or not a folder,
// and a folder that belongs to another user.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& path);

}  // namespace tessaro
