// A file or folder dialog's answer read as a local path. Dialogs answer
// with an absolute path or a "file:" URI, depending on the desktop's portal;
// both come back here as the path they name on this computer.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaro {

// The local path of one dialog answer: an absolute path as it is; a "file:"
// URI (scheme in any letter case, no host or "localhost") with its %XX
// escapes decoded. None for a relative path, another scheme or host, a URI
// with a query or fragment, a broken escape, or a NUL anywhere (raw or
// escaped), since no path can hold one. Pure.
[[nodiscard]] std::optional<std::filesystem::path> dialog_answer_path(std::string_view answer);

}  // namespace tessaro
