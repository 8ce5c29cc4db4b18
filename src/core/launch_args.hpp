// Launch arguments: what the program makes of the words it was started
// with, and of the paths of files opened with it.
//
// Any thread; no lock of the program is taken.
#pragma once

#include <string_view>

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

}  // namespace tessaro
