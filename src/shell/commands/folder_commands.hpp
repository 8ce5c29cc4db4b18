// The watched-folder commands of the settings page: add_watch_folder (a
// folder dialog), remove_watch_folder and set_folder. Each replies the
// whole new AppState or refuses with one German sentence; a refusal, a
// cancelled dialog and a folder listed already change nothing (no save,
// no watcher restart, no event).
//
// Before a built-in folder is switched on, the commands check that the
// program may read it (check_folder_access): a folder the desktop's access
// rules keep closed would be watched without a single event.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/watched_folders.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {

class Core;

inline constexpr std::string_view kFolderDialogTitle = "Ordner überwachen";
inline constexpr std::string_view kFolderNotWatchable = "Dieser Ordner kann nicht überwacht werden.";
inline constexpr std::string_view kProgramFolderAlwaysWatched =
    "Hier legt Ihr Buchungsprogramm die Unterlagen ab. Dieser Ordner wird immer überwacht.";
inline constexpr std::string_view kOptionalFolderHasSwitch = "Diesen Ordner schalten Sie mit seinem Schalter aus.";
inline constexpr std::string_view kNoSuchOptionalFolder = "Diesen Ordner gibt es auf diesem Computer nicht.";

// "Pelora Tessaro darf den Ordner „{label}“ nicht lesen. Bitte prüfen Sie
// die Zugriffsrechte des Ordners und schalten Sie ihn dann hier ein."
[[nodiscard]] std::string folder_access_sentence(std::string_view label);

// Opens `folder` for listing and reads at most its first entry (whose
// outcome does not count); the error of the opening, else none. The seam a
// test uses to make a folder unreadable, since CI runs as root.
using FolderOpener = std::function<std::error_code(const std::filesystem::path& folder)>;
// opendir and one readdir.
[[nodiscard]] std::error_code open_folder_for_listing(const std::filesystem::path& folder);

// Whether the program may list `folder`. On a failure logs INFO "no access
// to a watched folder: {}" with the kind of the error ("permission
// denied"). Blocking: runs on the blocking pool.
[[nodiscard]] bool probe_folder_access(const std::filesystem::path& folder, const FolderOpener& opener);

// None when the program may read `folder`, else the folder-access sentence
// with its label. A path that is not an existing folder passes at once,
// without asking (there is nothing to read yet). Waits for the probe on the
// blocking pool; a probe that never answers counts as refused.
[[nodiscard]] std::optional<std::string> check_folder_access(Core& core, const DefaultFolder& folder,
                                                             const FolderOpener& opener);

// The first of `folders` whose id is `id` (exact text), or none.
[[nodiscard]] std::optional<DefaultFolder> take_optional_folder(const std::vector<DefaultFolder>& folders,
                                                                std::string_view id);

// The command bodies. Blocking (dialog, probe, file writes): tasks of the
// pool, never the main thread; the caller holds no lock of the core.
[[nodiscard]] CommandOutcome add_watch_folder(Core& core, const FolderOpener& opener);
[[nodiscard]] CommandOutcome remove_watch_folder(Core& core, std::string_view path);
[[nodiscard]] CommandOutcome set_folder(Core& core, std::string_view id, bool on, const FolderOpener& opener);

// The rows of the three commands; `opener` empty: open_folder_for_listing.
void register_folder_commands(CommandTable& table, const FolderOpener& opener = {});

}  // namespace tessaro
