// Document recognition: whether the text of a PDF is a travel document of
// this agency, decided on this computer by keyword rules. Pure functions
// over strings; callers pass a copy of the markers, so no lock is needed and
// several documents may be recognised at once.
//
// All matching works on three prepared forms of one normalisation:
//   normalised  lower case (full mapping), umlauts and ß spelled out, every
//               white-space run one space, no space at either end;
//   compact     the normalised text without any white space;
//   padded      ASCII letters and digits only, each word followed by one
//               space, the whole led by one space (' check in ').
// Keywords are prepared the same way before they are compared.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/settings.hpp"
#include "pipeline/intake/extract_text.hpp"
#include "runtime/match_text.hpp"

namespace tessaro {

// ---- Built-in tables ----------------------------------------------------

// Used when the agency's `booking` list is empty; matched with
// contains_keyword.
extern const std::array<std::string_view, 19> kDefaultBookingKeywords;

struct NegativeClass {
  DocumentKind kind;
  std::span<const std::string_view> words;
};

// The strong classes in the order they are checked: payroll, accounts, tax,
// bank; matched with contains_any_word.
extern const std::array<NegativeClass, 4> kNegativeClasses;

struct WeakNegativeWord {
  std::string_view word;
  DocumentKind kind;
};

// Words that point to paperwork only when nothing speaks against them.
extern const std::array<WeakNegativeWord, 3> kWeakNegativeWords;

// Words that cancel a single weak word.
extern const std::array<std::string_view, 11> kPositiveDocumentWords;

// Used when the agency's `travel` list is empty; matched with
// contains_any_word.
extern const std::array<std::string_view, 81> kDefaultTravelWords;

// ---- Prepared forms and the two tests -----------------------------------

// The padded word form of `text` (normalised first).
[[nodiscard]] std::string padded_words(std::string_view text);

// Keyword test for booking keywords and agency markers that are words: a
// substring of the normalised text, also inside longer words; a keyword of
// six or more characters without its white space is also found in the
// compact text, so a word the document breaks or spaces still counts.
// False for a keyword of fewer than three characters.
[[nodiscard]] bool contains_keyword(std::string_view normalized, std::string_view compact, std::string_view keyword);

// Word test for travel vocabulary, negative classes and positive words: the
// word must begin at a word start of the document, its last word may run on
// ("flug" in 'Flugzeiten', not in 'Rückflug'). False for a word of fewer
// than three characters in padded form.
[[nodiscard]] bool contains_word(std::string_view padded, std::string_view word);
[[nodiscard]] bool contains_any_word(std::string_view padded, std::span<const std::string_view> words);
[[nodiscard]] bool contains_any_word(std::string_view padded, const std::vector<std::string>& words);

// ---- Numbers ------------------------------------------------------------

// The distinct order ("Auftrag") and process ("Vorgang") numbers of the
// text. Callers use only its size: four or more make a list of bookings.
[[nodiscard]] std::set<std::string> find_order_numbers(std::string_view text);

// Ends one number-like run of the text: drops every "(0)", keeps the ASCII
// digits and, when six or more remain, appends them to `phones` twice
// (normalize_phone_digits of them first, then as they are). Empties `run`.
void collect_phone_numbers(std::string& run, std::vector<std::string>& phones);

// The phone list of a text as extracted (not normalised): every run of
// ASCII digits and phone separators (space + - / ( ) . and U+00A0) ended by
// collect_phone_numbers.
[[nodiscard]] std::vector<std::string> phone_numbers(std::string_view text);

// The German national form of a digit string: without "0049" (or "49" when
// ten or more digits), without leading zeros.
[[nodiscard]] std::string normalize_phone_digits(std::string_view digits);

// ---- Decisions ----------------------------------------------------------

// False when `word` is one of the weak negative words (compared in padded
// form): such a custom word acts only through the weak-word rule.
[[nodiscard]] bool is_not_weak_word(std::string_view word);

// The paperwork class of the text, if any: a strong class, a custom
// non-travel word (`Other`) or a weak word that nothing cancels. `lenient`
// affects only the weak-word rule.
[[nodiscard]] std::optional<DocumentKind> negative_document_class(std::string_view text,
                                                                  const std::vector<std::string>& custom_words,
                                                                  bool lenient);

struct RecognitionScore {
  bool booking_keyword = false;
  bool agency_marker = false;
  bool travel_vocabulary = false;
  bool negative_class = false;

  bool operator==(const RecognitionScore&) const = default;
};

// All four flags, always computed. An empty `booking` or `travel` list
// means the built-in table; an empty `agency` list finds no marker; the
// negative class is that of the `nonTravel` words with lenient off.
[[nodiscard]] RecognitionScore score_travel_document(std::string_view text, const Markers& markers);

struct Refusal {
  SkippedReason reason = SkippedReason::NotTravel;
  std::optional<DocumentKind> kind;  // for Paperwork only

  bool operator==(const Refusal&) const = default;
};

// What classify_document decided: accepted, or refused with a reason.
struct Classification {
  std::optional<Refusal> refusal;  // none: accepted

  [[nodiscard]] bool accepted() const { return !refusal.has_value(); }
  [[nodiscard]] static Classification accept() { return {}; }
  [[nodiscard]] static Classification refuse(SkippedReason reason, std::optional<DocumentKind> kind = std::nullopt) {
    return {Refusal{reason, kind}};
  }

  bool operator==(const Classification&) const = default;
};

// The decision of the intake. `text` is none when extraction failed.
// `from_booking_program_temp`: the origin is myjack-temp, where a travel
// document needs no agency marker. `lenient`: the caller trusts the file to
// be a booking document (its name or the booking program's window says so);
// it is then refused only as a list or as paperwork of a strong class.
[[nodiscard]] Classification classify_document(std::optional<std::string_view> text, const Markers& markers,
                                               bool from_booking_program_temp, bool lenient);
[[nodiscard]] Classification classify_document(const ExtractOutcome& extracted, const Markers& markers,
                                               bool from_booking_program_temp, bool lenient);

}  // namespace tessaro
