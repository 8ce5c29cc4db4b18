/*
 * Recognises file names by their text alone, without opening a file. display_file_name cuts a path
 * down to one name; the list test first rules out the document forms, then looks for a list word
 * or a print stamp. The small parsers return the text left over beside the part they recognised,
 * so one rule can go on where another stopped. An empty remainder is a success and differs from
 * none.
 */
#include "pipeline/booking_program/booking_program_names.hpp"

#include <algorithm>
#include <cstddef>

#include "runtime/match_text.hpp"
#include "runtime/text.hpp"
#include "runtime/unicode.hpp"

namespace tessaro {

// Compared with the output of normalize_for_match, so a word must be spelled the way that function
// leaves it. The header repeats the size: raising it without adding a word leaves an empty entry,
// which is found in every name.
constinit const std::array<std::string_view, 13> kListNameWords = {
    "op-liste",  "op liste",   "opliste", "offene posten", "offene-posten", "gutscheine", "liste",
    "statistik", "auswertung", "umsatz",  "kassenbuch",    "provision",     "journal",
};

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digit_run(std::string_view text, std::size_t from) {
  std::size_t n = 0;
  while (from + n < text.size() && is_ascii_digit(text[from + n])) ++n;
  return n;
}

// OR with 0x20 folds ASCII capitals only: 'P' (0x50) becomes 'p' (0x70). The dot is compared as it
// is.
bool ends_with_pdf(std::string_view text) {
  if (text.size() < 4) return false;
  const std::string_view tail = text.substr(text.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'd' && (tail[3] | 0x20) == 'f';
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return n;
}

std::string_view trim_leading_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::string_view trim_trailing_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "##V" + 1 to 12 digits + "##", as the booking program tags a document
// with its process number.
bool has_process_tag(std::string_view name) {
  // The search resumes one byte further on, so a broken tag does not hide a good one: in
  // "##V##V12##" the first hit has no digits, the second matches.
  for (std::size_t at = name.find("##V"); at != std::string_view::npos; at = name.find("##V", at + 1)) {
    const std::size_t digits_at = at + 3;
    const std::size_t digits = digit_run(name, digits_at);
    if (digits >= 1 && digits <= 12 && name.substr(digits_at + digits).starts_with("##")) return true;
  }
  return false;
}

// Decides whether the order number ends properly: " - Kunde.pdf", ".pdf" and ".pdf (Kopie).pdf"
// pass, " (2).pdf" does not. The copy ending must start right after the number, hence the check
// for an empty front.
bool is_order_rest(std::string_view rest) {
  if (trim_leading_spaces(rest).starts_with('-')) return true;
  if (rest.size() == 4 && ends_with_pdf(rest)) return true;
  const auto front = is_copy_suffix(rest);
  return front && front->empty();
}

// "{title} - Auftrag {number}{rest}", the booking program's name for a
// document it prints for one order.
bool has_order_form(std::string_view name) {
  constexpr std::string_view kWord = " Auftrag ";
  // In "Rechnung - Auftrag 123.pdf" the text before the word ends in "-" and ".pdf" remains after
  // the digits. A hit that fails either test only moves the search on.
  for (std::size_t at = name.find(kWord); at != std::string_view::npos; at = name.find(kWord, at + 1)) {
    const std::string_view before = trim_trailing_spaces(name.substr(0, at));
    if (before.empty() || before.back() != '-') continue;
    const auto rest = leading_digits(name.substr(at + kWord.size()));
    if (rest && is_order_rest(*rest)) return true;
  }
  return false;
}

// "yyyy-mm-dd-hhmmss": the booking program stamps its reports with the
// moment they were printed.
bool has_print_stamp(std::string_view name) {
  constexpr std::string_view kShape = "dddd-dd-dd-dddddd";
  if (name.size() < kShape.size()) return false;
  for (std::size_t at = 0; at + kShape.size() <= name.size(); ++at) {
    bool match = true;
    // Only the shape counts, not the calendar: "9999-99-99-999999" matches too, as does a stamp
    // inside a longer run of digits.
    for (std::size_t k = 0; k < kShape.size() && match; ++k) {
      const char c = name[at + k];
      match = kShape[k] == 'd' ? is_ascii_digit(c) : c == kShape[k];
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

std::string display_file_name(const std::filesystem::path& path) {
  // The last component as a path library counts components: empty ones
  // (doubled or trailing slashes) and "." do not count, a final ".." means
  // the name is not known.
  const std::string& text = path.native();
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  // With "<=" the empty piece after a trailing slash is visited too and skipped like the others:
  // "/a/b.pdf/./" gives "b.pdf".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    start = end + 1;
  }
  if (!any || last == "..") return std::string(kUnnamedDocument);
  return utf8_lossy(last);
}

std::optional<std::string_view> leading_digits(std::string_view text) {
  const std::size_t n = digit_run(text, 0);
  if (n == 0 || n > 12) return std::nullopt;
  return text.substr(n);
}

std::optional<std::string_view> strip_pdf_extension(std::string_view text) {
  if (!ends_with_pdf(text)) return std::nullopt;
  return text.substr(0, text.size() - 4);
}

bool is_letters_spaces_hyphens(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8_at(text, i);
    i += cp.length;
    // Digits are not letters, so a tag such as "(2)" is refused, and so is invalid UTF-8.
    if (cp.value == U' ' || cp.value == U'-') continue;
    if (!cp.valid || !is_unicode_alphabetic(cp.value)) return false;
  }
  return true;
}

// Works from the back: ".pdf (Kopie)-2.pdf" loses ".pdf", then "-2", then the tag, and the inner
// ".pdf" leaves an empty front. A number in front of the tag is not removed.
std::optional<std::string_view> is_copy_suffix(std::string_view text) {
  auto left = strip_pdf_extension(text);
  if (!left) return std::nullopt;
  std::string_view rest = *left;

  // A numbered duplicate "-1" to "-999" (a browser's or the system's).
  std::size_t digits = 0;
  while (digits < rest.size() && is_ascii_digit(rest[rest.size() - 1 - digits])) ++digits;
  // Four or more digits stay in place, so ".pdf-1000.pdf" finds no inner extension and gives none.
  // The size test keeps the index from running below zero.
  if (digits >= 1 && digits <= 3 && rest.size() > digits && rest[rest.size() - 1 - digits] == '-') {
    rest.remove_suffix(digits + 1);
  }

  if (const auto front = strip_pdf_extension(rest)) return front;

  // A copy tag " (Kopie)" between the two extensions.
  if (!rest.ends_with(')')) return std::nullopt;
  const std::string_view inner = rest.substr(0, rest.size() - 1);
  const std::size_t open = inner.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view tag = inner.substr(open + 2);
  const std::size_t tag_chars = count_chars(tag);
  if (tag_chars < 1 || tag_chars > 40 || !is_letters_spaces_hyphens(tag)) return std::nullopt;
  return strip_pdf_extension(inner.substr(0, open));
}

bool is_backoffice_document_name(std::string_view name) { return has_process_tag(name) || has_order_form(name); }

bool is_booking_program_list(std::string_view name) {
  // Documents go first because their titles may hold a list word: "Liste - Auftrag 123.pdf" is a
  // document.
  if (is_backoffice_document_name(name)) return false;
  const std::string normalized = normalize_for_match(name);
  const bool list_word = std::any_of(kListNameWords.begin(), kListNameWords.end(),
                                     [&](std::string_view w) { return normalized.find(w) != std::string::npos; });
  return list_word || has_print_stamp(name);
}

}  // namespace tessaro
