// Where the program keeps things on Linux: the user's folders and the XDG
// base folders, each named after the application identifier.
//
// An XDG variable that is empty or holds a relative path is ignored, as the
// XDG base-directory rules ask.
#pragma once

#include <filesystem>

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

// Creates `path` with its missing parents and gives the folder itself mode
// 0700. Refuses a final component that is a symbolic link or not a folder,
// and a folder that belongs to another user.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& path);

}  // namespace tessaro
