// temp_folder: taking a file from below the system's temporary folder.
//
// Every user may write into the system's temporary folder. A link planted
// there by another user may point at one of this user's own PDFs, and a
// file or folder another user made there (the booking program's
// "$TMPDIR/Bewotec/myjack" too) is not this office's document. So below the
// temporary folder a file is opened one folder at a time, never through a
// symbolic link (O_NOFOLLOW), and it and every folder on the way below the
// temporary folder must belong to the current user.
//
//   TempFolderRules rules = TempFolderRules::of_this_process();
//   if (auto route = route_below_temp_folder(path, rules.temp_folder)) {
//     Result<UniqueFd, FileOpenFailure> fd = open_below_temp_folder(*route, rules, O_RDONLY);
//   }
//
// Any thread; no state, no lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {

// Whose files count as the user's own and where the temporary folder is.
struct TempFolderRules {
  std::filesystem::path temp_folder;  // temp_dir() in the program
  uid_t current_uid = 0;              // geteuid() in the program
  // The owner of what a descriptor names, from its fstat: st_uid in the
  // program. A test claims another owner here, which it cannot make with
  // file modes when it runs as root.
  std::function<uid_t(const struct stat& st)> owner_of;

  [[nodiscard]] static TempFolderRules of_this_process();
};

// Why a file could not be opened or read: the drop text, and the errno
// behind it (0 for a refusal of our own, such as an owner).
struct FileOpenFailure {
  std::string text;
  int err = 0;
};

// The way from the temporary folder to `file`: the temporary folder the
// walk starts at and the components below it, the file's name last. The
// path as given when it lies below the temporary folder (compared
// lexically), else its folder's resolved form when that does; none when
// the file does not lie below the temporary folder either way.
struct TempRoute {
  std::filesystem::path start;
  std::filesystem::path below;  // relative, at least the file's name
};
[[nodiscard]] std::optional<TempRoute> route_below_temp_folder(const std::filesystem::path& file,
                                                               const std::filesystem::path& temp_folder);

// Opens the route's file with `flags` | O_NOFOLLOW | O_CLOEXEC, every
// folder below `start` with O_NOFOLLOW as well, and checks the owner of
// each folder below `start` ("folder owned by another user"). A link on the
// way or in the file's place fails as the open does (ELOOP, ENOTDIR). The
// file's own owner is the caller's to check, on the descriptor it reads.
[[nodiscard]] Result<UniqueFd, FileOpenFailure> open_below_temp_folder(const TempRoute& route,
                                                                       const TempFolderRules& rules, int flags);

}  // namespace tessaro
