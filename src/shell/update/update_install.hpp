// The installed program and its replacement by an update archive.
//
// The installed folder (scripts/install makes it, by default
// ~/.local/lib/pelora-tessaro) holds everything the program needs:
//   bin/pelora-tessaro                   the executable
//   bin/libpelora-tessaro-desktop.so     the desktop module beside it
//   share/...                            the desktop entry and the icons
//   VERSION                              the version, one line
// An update archive is a gzip-compressed tar of such a folder, its names
// relative to the folder ("bin/pelora-tessaro" or "./bin/pelora-tessaro").
//
// Installing unpacks the archive into a fresh sibling of the installed
// folder, checks what arrived, and exchanges the two folders in one step,
// so the installed folder is at every moment either all old or all new.
// Blocking file work: run it on a duty's thread, never on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

inline constexpr std::string_view kBundleExecutable = "bin/pelora-tessaro";
inline constexpr std::string_view kBundleVersionFile = "VERSION";

// The installed folder that `executable` belongs to: its folder is "bin"
// inside a folder that holds a VERSION file. None for a program run from
// its build folder. The path is made canonical (no symbolic links), so the
// exchange replaces the folder itself, never a link to it.
[[nodiscard]] std::optional<std::filesystem::path> installed_folder_of(const std::filesystem::path& executable);

// Unpacks a gzip-compressed tar held in memory into `into`, an empty folder
// without symbolic links on its path. Refuses (Invalid, nothing further
// unpacked) an entry named by an absolute path or with a ".." component,
// a symbolic or hard link whose target lies outside the folder, and every
// entry that is not a file, folder or link. libarchive writes the entries
// with its secure flags, so it does not write through a link either.
// Permissions are kept without the set-id bits.
[[nodiscard]] Result<void> unpack_update_archive(std::string_view archive, const std::filesystem::path& into);

// What an unpacked folder must hold to replace the installed one: the
// executable as a regular file with an execute bit, and a VERSION file that
// says exactly `version` (a final line feed aside), so that an older signed
// archive cannot be passed off as a newer version.
[[nodiscard]] Result<void> check_unpacked_folder(const std::filesystem::path& folder, std::string_view version);

// The whole installation into `installed` (canonical, as
// installed_folder_of gives it): unpack into a new sibling, check, exchange
// (renameat2 with RENAME_EXCHANGE), then remove the old folder. On any
// failure before the exchange the sibling is removed and `installed` is
// untouched. A failure to remove the old folder afterwards does not fail the
// installation; it is told in `leftover`.
struct InstallOutcome {
  std::optional<std::string> leftover;  // why the old folder could not be removed
};
[[nodiscard]] Result<InstallOutcome> install_unpacked_update(const std::filesystem::path& installed,
                                                             std::string_view archive, std::string_view version);

}  // namespace tessaro
