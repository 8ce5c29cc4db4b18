/*
 * Decides by word rules whether the text of a PDF is taken in, or refused and for which reason.
 * The text is normalised once into a PreparedText: its word list gives the order numbers, its
 * padded form is searched for paperwork and travel words. Booking keywords and worded agency
 * markers are looked up in the normalised text and in a copy without spaces, while phone numbers
 * are read from the text as it came. classify_document runs the refusals that hold for every
 * readable text first, and scores only what is left. The tables are constant and nothing is kept
 * between calls.
 */
#include "pipeline/intake/recognize.hpp"

#include <string.h>

#include <algorithm>
#include <cstddef>

#include "runtime/text.hpp"
#include "runtime/unicode.hpp"

namespace tessaro {

// "checkmytrip.com" here and "checkmytrip" among the travel words: the
// itinerary service whose PDFs agencies pass on to their travellers.
constinit const std::array<std::string_view, 19> kDefaultBookingKeywords = {
    "Vorgang",         "Vorgangsnummer", "Vorgangs-Nr",    "Auftrag",          "Auftragsnummer",      "Kundennummer",
    "Reisetermin",     "Reisende",       "WebCode",        "Reisebestätigung", "Buchungsbestätigung", "Rechnung",
    "Reiseunterlagen", "Voucher",        "Buchungsnummer", "checkmytrip.com",  "Reservation",         "Booking",
    "Check-in",
};

namespace {

// contains_word finds an entry at a word start and lets its end run on, so "lohnsteuer" also
// covers "Lohnsteuerbescheinigung", but not a compound that has it in the middle.
constexpr std::string_view kPayrollWords[] = {
    "lohnabrechnung",    "gehaltsabrechnung", "entgeltabrechnung", "verdienstabrechnung",
    "bezuegeabrechnung", "lohnsteuer",        "lohnkonto",         "lohnjournal",
    "beitragsnachweis",  "payslip",           "payroll",
};
// Hyphens become spaces in the padded form: "Gewinn- und Verlustrechnung" is searched as "gewinn
// und verlustrechnung". Plain "rechnung" must stay out, because "Rechnung" is one of the default
// booking keywords.
constexpr std::string_view kAccountsWords[] = {
    "jahresabschluss",
    "gewinn und verlustrechnung",
    "summen und saldenliste",
    "saldenliste",
    "betriebswirtschaftliche auswertung",
    "eingangsrechnung",
    "provisionsabrechnung",
    "provisionsgutschrift",
    "kassenbuch",
    "buchungsjournal",
    "sachkonto",
    "anlagenverzeichnis",
    "datev",
    "balance sheet",
    "profit and loss",
    "anlagevermoegen",
    "umlaufvermoegen",
    "eigenkapital",
    "jahresueberschuss",
    "jahresfehlbetrag",
};
// The spelling with a space is there for the hyphenated word: "Umsatzsteuer-Voranmeldung" is two
// words in padded form, which the joined entry does not match.
constexpr std::string_view kTaxWords[] = {
    "umsatzsteuervoranmeldung",
    "umsatzsteuer voranmeldung",
    "umsatzsteuererklaerung",
    "steuerbescheid",
    "steuererklaerung",
    "einkommensteuer",
    "gewerbesteuer",
    "koerperschaftsteuer",
    "koerperschaftssteuer",
    "tax return",
};
// With "alter" or "neuer" before it, "kontostand" refuses by itself; the bare word is in
// kWeakNegativeWords, because bookings use it too.
constexpr std::string_view kBankWords[] = {
    "kontoauszug",   "alter kontostand", "neuer kontostand", "kontoumsaetze",
    "umsatzanzeige", "umsatzliste",      "bank statement",   "account statement",
};

}  // namespace

// The first class with a hit gives the kind, so a text with both "lohnsteuer" and "steuerbescheid"
// is Payroll, not Tax.
constinit const std::array<NegativeClass, 4> kNegativeClasses = {{
    {DocumentKind::Payroll, kPayrollWords},
    {DocumentKind::Accounts, kAccountsWords},
    {DocumentKind::Tax, kTaxWords},
    {DocumentKind::Bank, kBankWords},
}};

// An entry counts once, however often the text repeats it. When several are found, the one listed
// first here gives the kind: "bilanz" with "kontostand" is Accounts.
constinit const std::array<WeakNegativeWord, 3> kWeakNegativeWords = {{
    {"bilanz", DocumentKind::Accounts},
    {"kontostand", DocumentKind::Bank},
    {"wertstellung", DocumentKind::Bank},
}};

// Looked at only after exactly one weak word was found; they do not cancel a strong class or a
// custom word.
constinit const std::array<std::string_view, 11> kPositiveDocumentWords = {
    "reisebestaetigung", "buchungsbestaetigung", "reiseunterlagen", "reiseanmeldung", "voucher",   "hotelgutschein",
    "bordkarte",         "boarding pass",        "flugschein",      "e ticket",       "itinerary",
};

// Because a match must begin at a word start, "flug" does not cover "hinflug" or "rueckflug",
// which need entries of their own. The length is part of the type declared in the header, so both
// change together.
constinit const std::array<std::string_view, 81> kDefaultTravelWords = {
    "reisetermin",
    "reisezeitraum",
    "reisedatum",
    "reiseziel",
    "zielgebiet",
    "abreise",
    "anreise",
    "rueckreise",
    "hinreise",
    "hinflug",
    "rueckflug",
    "abflug",
    "flug",
    "hotel",
    "unterkunft",
    "verpflegung",
    "halbpension",
    "vollpension",
    "all inclusive",
    "uebernachtung",
    "naechte",
    "doppelzimmer",
    "einzelzimmer",
    "ferienwohnung",
    "ferienhaus",
    "transfer",
    "mietwagen",
    "kreuzfahrt",
    "schiffsreise",
    "rundreise",
    "pauschalreise",
    "reiseveranstalter",
    "reisende",
    "reiseteilnehmer",
    "reiseleistung",
    "reisebestaetigung",
    "buchungsbestaetigung",
    "reiseunterlagen",
    "voucher",
    "einreise",
    "reisepass",
    "reiseversicherung",
    "reiseruecktritt",
    "reisekranken",
    "reisebedingungen",
    "reisevertrag",
    "reisepreis",
    "webcode",
    "checkmytrip",
    "check in",
    "check out",
    "boarding",
    "bordkarte",
    "gepaeck",
    "flight",
    "departure",
    "arrival",
    "accommodation",
    "guest",
    "nights",
    "itinerary",
    "pick up",
    "car rental",
    "rental car",
    "cruise",
    "reisebeginn",
    "reiseantritt",
    "reiseende",
    "stornokosten",
    "stornogebuehr",
    "reisestorno",
    "e ticket",
    "eintrittskarte",
    "musical",
    "konzert",
    "sitzplatz",
    "reisevisum",
    "visumantrag",
    "e visa",
    "einreisegenehmigung",
    "travel authorization",
};

namespace {

constexpr char32_t kNoBreakSpace = 0x00A0;

// Plain comparisons keep this independent of the locale and defined for bytes of 0x80 and above,
// which are negative where char is signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// string_view::find stops at every occurrence of the needle's first byte,
// and every word needle begins with a space, which a text has every few
// bytes; glibc's memmem (a two-way search) does not, and is several times
// faster on a long text.
bool contains(std::string_view haystack, std::string_view needle) {
  // Answered before memmem is reached, as the data pointer of an empty view may be null.
  if (needle.empty()) return true;
  if (haystack.size() < needle.size()) return false;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Counts characters, not bytes, so that length limits treat a letter outside ASCII as one. The
// loop ends only because decode_utf8_at moves on by at least one byte.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return n;
}

// True for an empty string, so callers check the length as well.
bool all_ascii_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Dropping ' ' is enough, since normalising has already turned every run of white space into one
// space.
std::string without_spaces(std::string_view normalized) {
  std::string out;
  out.reserve(normalized.size());
  for (char c : normalized) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::string padded_from_normalized(std::string_view normalized) {
  std::string out = " ";
  // Each input byte adds at most one byte; the two extra are the leading and the closing space.
  out.reserve(normalized.size() + 2);
  // Starts false so that punctuation at the beginning adds no second space: "check-in: 14.05."
  // becomes ' check in 14 05 '.
  bool last_alnum = false;
  // Byte by byte is the same as character by character here: every byte of
  // a non-ASCII character is >= 0x80, so the first one appends the space
  // and the others find one already there.
  for (char c : normalized) {
    if (is_ascii_alnum(c)) {
      out.push_back(c);
      last_alnum = true;
    } else if (last_alnum) {
      out.push_back(' ');
      last_alnum = false;
    }
  }
  if (last_alnum) out.push_back(' ');
  return out;
}

// Maximal runs of alphanumeric characters, as views into `normalized`.
std::vector<std::string_view> words_of(std::string_view normalized) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < normalized.size();) {
    const CodePoint cp = decode_utf8_at(normalized, i);
    // Unlike in the padded form, letters outside ASCII belong to a word here; an invalid byte ends
    // it.
    const bool alnum = cp.valid && is_unicode_alphanumeric(cp.value);
    if (alnum && !in_word) start = i;
    if (!alnum && in_word) words.push_back(normalized.substr(start, i - start));
    in_word = alnum;
    i += cp.length;
  }
  // A word that reaches the end of the text has no following character to close it.
  if (in_word) words.push_back(normalized.substr(start));
  return words;
}

bool is_order_number(std::string_view word) { return word.size() >= 3 && word.size() <= 12 && all_ascii_digits(word); }

// The set counts a number once even when it is repeated on every page, so its size is the number
// of different bookings named.
std::set<std::string> order_numbers_of(const std::vector<std::string_view>& words) {
  std::set<std::string> numbers;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    // The prefix test also takes compounds: "Auftragsnummer 48213" and "Auftrag Nr 48213" both
    // give 48213.
    if (w.size() < 7 || !(w.starts_with("auftrag") || w.starts_with("vorgang"))) continue;
    // One other word ("nr") may stand between the word and its number.
    for (std::size_t k = i + 1; k <= i + 2 && k < words.size(); ++k) {
      // Only the nearest number counts: "Vorgang 1234 5678" gives 1234 alone. The length limit in
      // is_order_number keeps out a day or month such as "14".
      if (is_order_number(words[k])) {
        numbers.emplace(words[k]);
        break;
      }
    }
  }
  return numbers;
}

// The forms of one text that the decisions share, prepared once.
struct PreparedText {
  // Members are initialised in the order they are declared, so `normalized` must stay the first:
  // the other two are built from it.
  explicit PreparedText(std::string_view text)
      : normalized(normalize_for_match(text)),
        words(words_of(normalized)),
        padded(padded_from_normalized(normalized)) {}
  // A copy's `words` would still point into the text of the object it was copied from. Deleting
  // the copy also leaves no implicit move, so the views stay valid as long as the object lives.
  PreparedText(const PreparedText&) = delete;
  PreparedText& operator=(const PreparedText&) = delete;

  std::string normalized;
  std::vector<std::string_view> words;  // into `normalized`
  std::string padded;
};

template <class Words>
bool any_word(std::string_view padded, const Words& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](const auto& w) { return contains_word(padded, std::string_view(w)); });
}

// Strong classes come first, then the agency's own words, then the weak words, so a built-in class
// gives a more exact kind than `Other`.
std::optional<DocumentKind> negative_class_of(const PreparedText& t, const std::vector<std::string>& custom_words,
                                              bool lenient) {
  for (const NegativeClass& c : kNegativeClasses) {
    if (any_word(t.padded, c.words)) return c.kind;
  }
  for (const std::string& w : custom_words) {
    // A custom word equal to a weak one is passed over; otherwise a single "Kontostand" would
    // refuse as `Other` before the cancelling rules below were asked.
    if (is_not_weak_word(w) && contains_word(t.padded, w)) return DocumentKind::Other;
  }
  std::optional<DocumentKind> first;
  int hits = 0;
  for (const WeakNegativeWord& w : kWeakNegativeWords) {
    if (!contains_word(t.padded, w.word)) continue;
    if (!first) first = w.kind;
    ++hits;
  }
  if (hits == 0) return std::nullopt;
  // Two different weak words confirm each other. This stands before the lenient test, so they give
  // a class in lenient mode too.
  if (hits >= 2) return first;
  // A single weak word is common in a booking too ("Kontostand" of a
  // deposit, "Bilanz" of a trip report); only a document with nothing of a
  // booking about it is taken for paperwork.
  if (lenient) return std::nullopt;
  const std::size_t orders = order_numbers_of(t.words).size();
  // One to three order numbers speak for a booking. The upper limit matters to callers that do not
  // refuse lists beforehand, as score_travel_document does not.
  if (orders >= 1 && orders <= 3) return std::nullopt;
  if (any_word(t.padded, kPositiveDocumentWords)) return std::nullopt;
  return first;
}

// Used both to collect number runs from the text and to recognise a numeric agency entry, so the
// two agree on the ASCII signs a phone number may hold.
bool is_marker_separator(char c) {
  return c == ' ' || c == '+' || c == '-' || c == '/' || c == '(' || c == ')' || c == '.';
}

// An entry is tested in one of three ways: as a keyword, as a short number that must be a whole
// word, or as a phone number. `phones` must come from phone_numbers, which holds the digits in the
// form wanted here.
bool agency_marker_found(const PreparedText& t, std::string_view compact, const std::vector<std::string>& phones,
                         const std::vector<std::string>& agency) {
  for (const std::string& raw : agency) {
    const std::string_view entry = trim_white_space(raw);
    if (count_chars(entry) < 3) continue;
    // The second condition sends an entry of separators alone, such as "---", to the keyword test,
    // since it has no digits to compare.
    const bool numeric =
        std::all_of(entry.begin(), entry.end(), [](char c) { return is_ascii_digit(c) || is_marker_separator(c); }) &&
        std::any_of(entry.begin(), entry.end(), is_ascii_digit);
    if (!numeric) {
      if (contains_keyword(t.normalized, compact, entry)) return true;
      continue;
    }
    // Up to seven bare digits are a customer number; eight or more, or digits with separators such
    // as "089 123456", are compared as a phone number.
    if (all_ascii_digits(entry) && entry.size() < 8) {
      // A customer or agency number: a whole word, never a piece of a longer
      // number.
      if (std::find(t.words.begin(), t.words.end(), entry) != t.words.end()) return true;
      continue;
    }
    std::string digits;
    for (char c : entry) {
      if (is_ascii_digit(c)) digits.push_back(c);
    }
    // "(0)" needs no special step here: "+49 (0)89 123456" gives 49089123456, and without "49" and
    // the leading zero 89123456, the same as the text's form.
    const std::string wanted = normalize_phone_digits(digits);
    // So few digits would turn up by chance inside longer numbers.
    if (wanted.size() < 6) continue;
    for (const std::string& phone : phones) {
      // A part is enough, because an extension may follow and numbers parted only by separators
      // form one run: "089 123456 / 0171 234567" still contains 171234567.
      if (contains(phone, wanted)) return true;
    }
  }
  return false;
}

// `text` must be the raw text that `t` was prepared from; only the phone numbers are read from it.
RecognitionScore score_of(const PreparedText& t, std::string_view text, const Markers& markers) {
  const std::string compact = without_spaces(t.normalized);
  RecognitionScore score;
  auto keyword_hit = [&](const auto& keywords) {
    return std::any_of(std::begin(keywords), std::end(keywords),
                       [&](const auto& k) { return contains_keyword(t.normalized, compact, std::string_view(k)); });
  };
  // The agency's list replaces the built-in one and is not added to it.
  score.booking_keyword = markers.booking.empty() ? keyword_hit(kDefaultBookingKeywords) : keyword_hit(markers.booking);
  score.agency_marker = agency_marker_found(t, compact, phone_numbers(text), markers.agency);
  score.travel_vocabulary =
      markers.travel.empty() ? any_word(t.padded, kDefaultTravelWords) : any_word(t.padded, markers.travel);
  score.negative_class = negative_class_of(t, markers.non_travel, false).has_value();
  return score;
}

}  // namespace

std::string padded_words(std::string_view text) { return padded_from_normalized(normalize_for_match(text)); }

bool contains_keyword(std::string_view normalized, std::string_view compact, std::string_view keyword) {
  const std::string k = normalize_for_match(keyword);
  // Measured after normalising, so white space around a keyword does not help it past the limit.
  if (count_chars(k) < 3) return false;
  if (contains(normalized, k)) return true;
  const std::string joined = without_spaces(k);
  // "V o u c h e r" is found this way as "voucher". The higher limit is needed because the compact
  // text joins neighbouring words, where a short keyword could arise across a word border.
  return count_chars(joined) >= 6 && contains(compact, joined);
}

bool contains_word(std::string_view padded, std::string_view word) {
  const std::string w = padded_words(word);
  // ' a b ' holds the words and their inner spaces between its outer two.
  if (w.size() < 2 + 3) return false;
  // The leading space ties the match to a word start; the closing one is cut off so the last word
  // may run on: ' hotel' is found in ' hotelgutschein '.
  return contains(padded, std::string_view(w).substr(0, w.size() - 1));
}

bool contains_any_word(std::string_view padded, std::span<const std::string_view> words) {
  return any_word(padded, words);
}

bool contains_any_word(std::string_view padded, const std::vector<std::string>& words) {
  return any_word(padded, words);
}

std::set<std::string> find_order_numbers(std::string_view text) {
  const std::string normalized = normalize_for_match(text);
  return order_numbers_of(words_of(normalized));
}

void collect_phone_numbers(std::string& run, std::vector<std::string>& phones) {
  std::string digits;
  for (std::size_t i = 0; i < run.size();) {
    // Near the end of `run`, compare looks at the shorter rest and finds it unequal, so no length
    // check is needed.
    if (run.compare(i, 3, "(0)") == 0) {
      i += 3;
      continue;
    }
    if (is_ascii_digit(run[i])) digits.push_back(run[i]);
    ++i;
  }
  // Emptied before the early return, so the caller starts its next run afresh even when this one
  // was too short.
  run.clear();
  if (digits.size() < 6) return;
  phones.push_back(normalize_phone_digits(digits));
  // Moved last, because the normalised form above still reads `digits`.
  phones.push_back(std::move(digits));
}

std::vector<std::string> phone_numbers(std::string_view text) {
  std::vector<std::string> phones;
  std::string run;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8_at(text, i);
    const char32_t c = cp.value;
    // Tested by character and not by byte, as the no-break space takes two bytes in UTF-8.
    const bool part =
        cp.valid &&
        ((c < 0x80 && (is_ascii_digit(static_cast<char>(c)) || is_marker_separator(static_cast<char>(c)))) ||
         c == kNoBreakSpace);
    if (part) {
      run.append(text.substr(i, cp.length));
    } else if (!run.empty()) {
      collect_phone_numbers(run, phones);
    }
    i += cp.length;
  }
  // A number at the very end of the text has no other character after it to close its run.
  if (!run.empty()) collect_phone_numbers(run, phones);
  return phones;
}

std::string normalize_phone_digits(std::string_view digits) {
  if (digits.size() >= 4 && digits.starts_with("0049")) {
    digits.remove_prefix(4);
  } else if (digits.size() >= 10 && digits.starts_with("49")) {
    digits.remove_prefix(2);
  }
  const std::size_t first = digits.find_first_not_of('0');
  // A string of zeros alone gives an empty result.
  return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

// Padded form makes "Bilanz" and "BILANZ:" equal to the weak word, but the whole must match:
// "Bilanzen" stays a custom word that refuses by itself.
bool is_not_weak_word(std::string_view word) {
  const std::string w = padded_words(word);
  return std::none_of(kWeakNegativeWords.begin(), kWeakNegativeWords.end(),
                      [&](const WeakNegativeWord& weak) { return padded_words(weak.word) == w; });
}

std::optional<DocumentKind> negative_document_class(std::string_view text, const std::vector<std::string>& custom_words,
                                                    bool lenient) {
  const PreparedText prepared(text);
  return negative_class_of(prepared, custom_words, lenient);
}

RecognitionScore score_travel_document(std::string_view text, const Markers& markers) {
  const PreparedText prepared(text);
  return score_of(prepared, text, markers);
}

Classification classify_document(std::optional<std::string_view> text, const Markers& markers,
                                 bool from_booking_program_temp, bool lenient) {
  if (!text) return lenient ? Classification::accept() : Classification::refuse(SkippedReason::Unreadable);
  const PreparedText prepared(*text);
  // Asked before paperwork and before `lenient`, so a list of bookings is refused as a list even
  // when it also holds accounting words or comes from a trusted origin.
  if (order_numbers_of(prepared.words).size() >= 4) return Classification::refuse(SkippedReason::List);
  if (const auto kind = negative_class_of(prepared, markers.non_travel, lenient)) {
    return Classification::refuse(SkippedReason::Paperwork, kind);
  }
  // A trusted booking document needs no words of its own: the booking
  // program's scans and image-only vouchers come this way.
  if (lenient) return Classification::accept();
  // Extraction can succeed and still yield only white space; that is reported like a failed one,
  // not as a text without travel words.
  if (!has_non_white_space(*text)) return Classification::refuse(SkippedReason::Unreadable);
  const RecognitionScore score = score_of(prepared, *text, markers);
  // Tested before the agency marker, so OtherAgency is given only to a text that has both a
  // booking keyword and travel words.
  if (!score.booking_keyword || !score.travel_vocabulary) return Classification::refuse(SkippedReason::NotTravel);
  if (!score.negative_class && (from_booking_program_temp || score.agency_marker)) return Classification::accept();
  return Classification::refuse(SkippedReason::OtherAgency);
}

Classification classify_document(const ExtractOutcome& extracted, const Markers& markers,
                                 bool from_booking_program_temp, bool lenient) {
  // A failed extraction becomes nullopt, which is not the same as an empty text. The view points
  // into `extracted`, which outlives the call.
  return classify_document(extracted.ok ? std::optional<std::string_view>(extracted.text) : std::nullopt, markers,
                           from_booking_program_temp, lenient);
}

}  // namespace tessaro
