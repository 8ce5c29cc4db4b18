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
// The same rule holds in every other watched folder that others may write
// into (one of another owner, one every user may write to, such as a
// booking program's folder made with mode 1777, or one a group other than
// the user's own may write to): the file is opened in its folder without
// following a link, and must belong to the current user. In the user's own
// folders a link is the user's own doing and is followed.
//
//   Result<FolderOpen, FileOpenFailure> opened = open_in_watched_folder(path, rules, O_RDONLY);
//   if (opened && opened->shared && rules.owner_of(st) != rules.current_uid) ...  // another user's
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
  gid_t current_gid = 0;              // getegid() in the program: the user's own group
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

// Whether others than the current user may put files into the folder that
// `folder` (its fstat) describes: it belongs to someone else, every user
// may write to it, or a group other than the user's own may.
[[nodiscard]] bool others_may_write(const struct stat& folder, const TempFolderRules& rules);

// A file opened in its folder, and whether others may write into that folder.
struct FolderOpen {
  UniqueFd fd;
  bool shared = false;
};

// Opens `file` (a path with a folder) with `flags` | O_CLOEXEC in its
// folder, the folder's own path followed as given. Where others may write
// into the folder (others_may_write), with O_NOFOLLOW too: a link there
// fails as the open does (ELOOP). The file's owner is the caller's to check
// when `shared`, on the descriptor it reads.
[[nodiscard]] Result<FolderOpen, FileOpenFailure> open_in_watched_folder(const std::filesystem::path& file,
                                                                         const TempFolderRules& rules, int flags);

}  // namespace tessaro
