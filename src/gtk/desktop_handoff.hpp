// What the program hands to the rest of the desktop: an address for the
// default handler and text for the clipboard.
#pragma once

#include <optional>
#include <string>

namespace tessaro::gtk {

// Any thread: the desktop's default handler for the address's scheme,
// never through a shell. None on success, else the failure's text.
[[nodiscard]] std::optional<std::string> open_with_default_handler(const std::string& address);

// Main thread: puts `text` on the CLIPBOARD selection.
[[nodiscard]] std::optional<std::string> put_on_clipboard(const std::string& text);

}  // namespace tessaro::gtk
