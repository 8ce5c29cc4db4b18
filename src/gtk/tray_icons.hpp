// The tray's two symbolic icons, embedded at build time
// (config/tray/hicolor), written once into a private icon theme folder that
// the indicator names to the tray host: a host reads icons from files, and
// a theme folder lets the desktop tint the symbolic images for light and
// dark panels.
#pragma once

#include <filesystem>

#include "runtime/result.hpp"

namespace tessaro {

// Writes hicolor/scalable/status/<name>.svg below `folder` (made 0700 when
// missing) and returns `folder`, the indicator's icon theme path. A file that
// already holds the same bytes is left alone.
[[nodiscard]] Result<std::filesystem::path> write_tray_icons(const std::filesystem::path& folder);

}  // namespace tessaro
