// The booking program's file names: the names under which it saves the
// documents of one booking (trusted as booking documents when they come
// from its temporary folder) and the lists and reports it prints (refused
// before their text is read). Pure functions over the file name.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// Matched as substrings of the normalised file name.
extern const std::array<std::string_view, 13> kListNameWords;

inline constexpr std::string_view kUnnamedDocument = "Dokument.pdf";

// The file name every rule and record uses: the path's last component
// (invalid UTF-8 replaced by U+FFFD), or "Dokument.pdf" when the path has
// none (it ends in "..", or is a root).
[[nodiscard]] std::string display_file_name(const std::filesystem::path& path);

// One of the booking program's document name forms, both case-sensitive:
// "##V{digits}##" anywhere, or "{...}- Auftrag {digits}" followed by " - ...",
// ".pdf" or a duplicate ending such as ".pdf (Kopie)-2.pdf".
[[nodiscard]] bool is_backoffice_document_name(std::string_view name);

// A list or report of the booking program, by a list word in the name or a
// "yyyy-mm-dd-hhmmss" stamp; a document name is never a list.
[[nodiscard]] bool is_booking_program_list(std::string_view name);

// ---- Parts of the rules -------------------------------------------------

// The text after its 1 to 12 leading ASCII digits; none for no digits or
// more than twelve (a longer run is not shortened).
[[nodiscard]] std::optional<std::string_view> leading_digits(std::string_view text);

// The text without a trailing ".pdf" in any ASCII letter case, or none.
[[nodiscard]] std::optional<std::string_view> strip_pdf_extension(std::string_view text);

// Every character a letter (any Unicode Alphabetic), a space or "-"; true
// for the empty text.
[[nodiscard]] bool is_letters_spaces_hyphens(std::string_view text);

// A duplicate ending: ".pdf", optionally " (tag)", optionally "-" and 1 to 3
// digits, then ".pdf". Gives the text in front of the ending, or none.
[[nodiscard]] std::optional<std::string_view> is_copy_suffix(std::string_view text);

}  // namespace tessaro
