// The watched-folder list: the booking programs' folders, the four optional
// folders of the user and the office's own folders, built afresh from the
// sources and the settings each time it is needed. Nothing of it is stored
// but the office's choices (`watchFolders`, `optionalFolders`).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/records.hpp"
#include "core/source.hpp"

namespace tessaro {

class Core;

struct WatchedFolder {
  std::filesystem::path path;  // as listed, not resolved
  std::string label;
  FolderKind kind = FolderKind::Own;
  std::optional<std::string> id;  // optional folders only
  bool on = false;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
};

struct DefaultFolder {
  std::string id;
  std::filesystem::path path;
  std::string label;
  DocumentOrigin origin;
};

// Two paths name the same folder when their texts are equal or their
// components are equal one by one ("a//b/", "a/./b" and "a/b" are one).
// Letter case counts; ".." is kept as it is ("a/../b" is not "b": the
// folder behind "a" may be a link), and so is a leading "." of a relative
// path.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `prefix` is `path` itself or one of its ancestors, compared name by name
// the way same_path compares.
[[nodiscard]] bool has_path_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Downloads, Desktop, Documents and the home folder, in that order; empty
// without a home. The first three are where the XDG user directories put
// them (read_user_dirs), else "Downloads", "Desktop" and "Documents" below
// the home folder; ids and labels stay the same either way. Whether they
// exist on the disk plays no part. Reads a small file: not under a lock.
[[nodiscard]] std::vector<DefaultFolder> default_folders();
// Every source's candidates in source order; a path equal to one already
// taken is dropped.
[[nodiscard]] std::vector<FolderCandidate> program_folders(const std::vector<std::unique_ptr<Source>>& sources);
// Appends `entry` unless an entry with an equal path is listed: the first
// entry for a folder wins.
void push_folder_unique(std::vector<WatchedFolder>& list, WatchedFolder entry);

// Program folders (on), then the optional folders (on while their id is in
// `optionalFolders`), then the own folders (on). Takes the Store lock
// briefly; the caller must not hold it.
[[nodiscard]] std::vector<WatchedFolder> watched_folders(Core& core);
// The switched-on entries of watched_folders, in list order.
[[nodiscard]] std::vector<EnabledFolder> enabled_watch_folders(Core& core);
// Empty unless paired, not paused and automatic import on.
[[nodiscard]] std::vector<EnabledFolder> folders_to_watch(Core& core);

// Resolves each folder; touches the disk, so not under a lock.
[[nodiscard]] std::vector<ResolvedFolder> resolve_folders(const std::vector<EnabledFolder>& folders);
// Keeps resolve_folders(folders) in the core for the intake, which would
// otherwise follow every folder's links again for every file. Called at
// each rebuild of the watch, with no lock of the core held.
void note_watch_rebuild(Core& core, const std::vector<EnabledFolder>& folders);

// Brings the running folder watch in line with folders_to_watch: the list
// is read under the Store lock, which is released before the watch hears
// of it (CoreEvents::restart_folder_watch). The caller must hold no lock of
// the core.
void restart_watchers(Core& core);

// The page's form of one entry.
[[nodiscard]] WatchedFolderView watched_folder_view(const WatchedFolder& folder);

}  // namespace tessaro
