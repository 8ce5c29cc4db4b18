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
// Installing unpacks the archive into the staging folder beside the
// installed one (".pelora-tessaro.update"), checks what arrived, runs the
// unpacked executable in its version mode, syncs the files, and exchanges
// the two folders in one step, so the installed folder is at every moment
// either all old or all new. The old program is kept as
// ".pelora-tessaro.previous" until the new one has started and settled the
// installation; a restart that fails puts it back (swap_back_update).
// Blocking file work: run it on a duty's thread, never on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

inline constexpr std::string_view kBundleExecutable = "bin/pelora-tessaro";
inline constexpr std::string_view kBundleVersionFile = "VERSION";
// The executable's first-argument mode that loads the desktop module beside
// it, prints the version and ends, opening no display.
inline constexpr std::string_view kVersionFlag = "--report-version";
inline constexpr Millis kVersionProbeTimeout{10'000};
// A real archive unpacks to a few tens of MB in a few hundred entries.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1024} * 1024 * 1024;
inline constexpr std::size_t kMaxUnpackedEntries = 20'000;

// The installed folder that `executable` belongs to: its folder is "bin"
// inside a folder that holds a VERSION file. None for a program run from
// its build folder. The path is made canonical (no symbolic links), so the
// exchange replaces the folder itself, never a link to it.
[[nodiscard]] std::optional<std::filesystem::path> installed_folder_of(const std::filesystem::path& executable);

struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedBytes;  // the files' bytes together
  std::size_t max_entries = kMaxUnpackedEntries;
};

// Unpacks a gzip-compressed tar held in memory into `into`, an empty folder
// without symbolic links on its path. Refuses (Invalid, nothing further
// unpacked) an entry named by an absolute path or with a ".." component,
// a symbolic link whose target, followed through the archive's other links
// the way the kernel follows it, leaves the folder, a hard link to a name
// outside or through a link, every entry that is not a file, folder or
// link, and an archive beyond `limits`. libarchive writes the entries with
// its secure flags, so it does not write through a link either.
// Permissions are kept without the set-id bits.
[[nodiscard]] Result<void> unpack_update_archive(std::string_view archive, const std::filesystem::path& into,
                                                 const UnpackLimits& limits = {});

// What an unpacked folder must hold to replace the installed one: the
// executable as a regular file with an execute bit, and a VERSION file that
// says exactly `version` (a final line feed aside), so that an older signed
// archive cannot be passed off as a newer version.
[[nodiscard]] Result<void> check_unpacked_folder(const std::filesystem::path& folder, std::string_view version);

// Runs `executable` with kVersionFlag, its output read through a pipe; what
// it printed (final line feeds aside) when it ended with 0 within `timeout`,
// else why not ("it could not be started: Exec format error", "it ended
// with exit status: 1", ...). The child is killed and reaped on every way out.
[[nodiscard]] Result<std::string> probe_version(const std::filesystem::path& executable, Millis timeout);

// The staging folder and the kept old program beside `installed`.
[[nodiscard]] std::filesystem::path staging_folder_of(const std::filesystem::path& installed);
[[nodiscard]] std::filesystem::path previous_folder_of(const std::filesystem::path& installed);

// fsync of one file or folder: 0 or the errno.
[[nodiscard]] int sync_path(const std::filesystem::path& path);

// Seams of an installation; empty members: the real thing.
struct InstallSeams {
  std::function<Result<std::string>(const std::filesystem::path& executable)> probe;  // probe_version
  std::function<int(const std::filesystem::path&)> sync;                              // sync_path
  // Asked before the steps that cannot be undone; true: the installation is
  // abandoned (Cancelled) with the installed folder untouched.
  std::function<bool()> stop_requested;
  UnpackLimits limits;
};

// The whole installation into `installed` (canonical, as
// installed_folder_of gives it): clear an earlier staging or kept folder,
// unpack into the staging folder, check, run the version mode, sync every
// file and folder, exchange (renameat2 with RENAME_EXCHANGE), keep the old
// folder as previous_folder_of and sync the parent folder. On any failure
// before the exchange the staging folder is removed and `installed` is
// untouched.
struct InstallOutcome {
  std::filesystem::path previous;  // the old program, until the new one settles
  // The exchange is done but the parent folder's sync failed: why.
  std::optional<std::string> unsynced;
};
[[nodiscard]] Result<InstallOutcome> install_unpacked_update(const std::filesystem::path& installed,
                                                             std::string_view archive, std::string_view version,
                                                             const InstallSeams& seams = {});

// After a restart into the new program failed: the kept old program back
// in place of `installed`, the new one removed.
[[nodiscard]] Result<void> swap_back_update(const std::filesystem::path& installed);

// Removes what an unfinished installation left beside `installed` (its
// staging folder), and with `with_previous` the kept old program too. The
// paths removed, each with its failure where one came.
std::vector<std::string> remove_installation_leftovers(const std::filesystem::path& installed, bool with_previous);

}  // namespace tessaro
