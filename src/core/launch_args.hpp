// Launch arguments: what the program makes of the words it was started
// with, and of the paths of files opened with it.
//
// Any thread; no lock of the program is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The program's own URL scheme, without its colon.
inline constexpr std::string_view kUrlScheme = "pelora-tessaro";

// Whether `argument` begins with "pelora-tessaro:", the letters compared
// without regard to ASCII case. What follows the colon (slashes, the trip
// path) is left to the reader of the link: the bare prefix is a link too.
[[nodiscard]] bool is_deep_link(std::string_view argument);

// Whether `argument` names a PDF document to take: the extension of its last
// component (trailing slashes do not count) is "pdf" in any ASCII case, and
// the path is an existing regular file, symbolic links followed. ".pdf"
// alone and ".." have no extension. The file system is asked only when the
// extension matches, so a word that merely looks like an option costs no
// status query.
[[nodiscard]] bool document_argument(std::string_view argument);

// What one argument list asks for.
struct LaunchOptions {
  std::vector<std::filesystem::path> files;  // PDF files, in argument order
  std::optional<std::string> pair;           // the pairing code
  std::optional<std::string> trip;           // the trip of a deep link
  bool autostart = false;                    // started by the login item
};

// The whole argument list, program path first. A deep link decides alone;
// otherwise "--autostart", "--pair CODE", "--pair=CODE" and PDF paths.
[[nodiscard]] LaunchOptions parse_launch_args(const std::vector<std::string>& args);

// A portal identifier: 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool is_valid_id(std::string_view id);

class Core;

// Keeps `trip` for the main page (replacing one not fetched yet) and sends
// "show-trip" with a null payload. Any thread.
void remember_trip_and_notify(Core& core, const std::string& trip);

}  // namespace tessaro
