/*
 * Decides by name alone whether a file and a document of an order are the same. Both sides go
 * through normalize_document_name, so markup and spacing make no difference while letter case
 * does. same_document_name cuts the ending first, and booking_has_document_named applies it to
 * each file's match name until one fits.
 */
#include "shell/dock/dock_names.hpp"

#include "runtime/text.hpp"
#include "runtime/unicode.hpp"

namespace tessaro {

namespace {

bool ends_with_pdf_either_case(std::string_view s) { return s.ends_with(".pdf") || s.ends_with(".PDF"); }

std::string without_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      const std::size_t close = text.find('>', i + 1);
      // "Rechnung <alt" becomes "Rechnung ", whose last blank normalize_document_name then drops.
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string normalize_document_name(std::string_view text) {
  const std::string bare = without_markup(text);
  std::string out;
  out.reserve(bare.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < bare.size()) {
    const CodePoint cp = decode_utf8_at(bare, i);
    if (cp.valid && is_unicode_white_space(cp.value)) {
      // Only remembers the gap. The blank is written when more text follows, so leading and
      // trailing white space leaves none: "  A  B " gives "A B".
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(bare, i, cp.length);
    }
    i += cp.length;
  }
  return out;
}

bool same_document_name(std::string_view description, std::string_view file_name) {
  if (file_name.size() < 4 || !ends_with_pdf_either_case(file_name)) return false;
  std::string_view rest = file_name.substr(0, file_name.size() - 4);
  // A second ".pdf" comes from saving "X.pdf" under "X.pdf" plus its own
  // ending; the booking program writes that one in lower case only.
  if (rest.size() >= 4 && rest.ends_with(".pdf")) rest.remove_suffix(4);
  return normalize_document_name(rest) == normalize_document_name(description);
}

std::string strip_pdf_suffix(std::string_view name) {
  std::string_view s = trim_white_space(name);
  // " Rechnung .pdf.PDF" loses ".PDF", then ".pdf", then the blank before it.
  while (s.size() >= 4 && ends_with_pdf_either_case(s)) {
    s.remove_suffix(4);
    s = trim_white_space(s);
  }
  return std::string(s);
}

// The view points into `file`, which must outlive it unchanged.
std::string_view booking_file_match_name(const BookingFile& file) {
  if (!file.source) return file.file_name;
  const std::string_view source = *file.source;
  const std::size_t cut = source.find_last_of("/\\");
  return cut == std::string_view::npos ? source : source.substr(cut + 1);
}

bool booking_has_document_named(std::string_view description, const std::vector<BookingFile>& files) {
  for (const BookingFile& file : files) {
    if (same_document_name(description, booking_file_match_name(file))) return true;
  }
  return false;
}

}  // namespace tessaro
