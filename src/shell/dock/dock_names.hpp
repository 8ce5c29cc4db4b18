// How a document of the booking program's order is matched with a file.
// The booking program writes a document it opens as "{description}.pdf",
// where the description is the document's "Beschreibung" in its list, so a
// file and a document are the same when the file name without its ".pdf"
// is the description, both normalised.
//
//   normalize_document_name("<b> Rechnung  4711 </b>")    "Rechnung 4711"
//   same_document_name("Rechnung", "Rechnung.pdf.pdf")      true
//   same_document_name("Rechnung", "Rechnung.Pdf")          false
//   strip_pdf_suffix(" Rechnung .pdf.PDF")                  "Rechnung"
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/trip/trip.hpp"

namespace tessaro {

// Drops every stretch from a "<" up to and including the next ">" (an
// unclosed "<" drops the rest; a lone ">" stays), then joins the pieces
// between runs of Unicode white space with one blank. Letter case stays.
// Bytes that are not UTF-8 are kept as they are.
[[nodiscard]] std::string normalize_document_name(std::string_view text);

// Whether `file_name` is the file of the document `description`: it ends in
// ".pdf" or ".PDF" (these two spellings only); that ending is cut, then one
// more ".pdf" (lower case only) when the rest still has four bytes; what
// remains must normalise to the description's normal form, byte for byte.
[[nodiscard]] bool same_document_name(std::string_view description, std::string_view file_name);

// The name the dock shows for a file: white space trimmed at both ends, then
// every trailing ".pdf" or ".PDF" cut, trimming the end again each time.
[[nodiscard]] std::string strip_pdf_suffix(std::string_view name);

// The name a booking file is matched by: the last component of its source
// path (split at "/" and "\", which a path from the booking program's
// Windows side may hold) when it has one, else its fileName.
[[nodiscard]] std::string_view booking_file_match_name(const BookingFile& file);

// Whether some file of the trip is the document `description`.
[[nodiscard]] bool booking_has_document_named(std::string_view description, const std::vector<BookingFile>& files);

}  // namespace tessaro
