// Document recognition on plain strings: the prepared forms, the keyword
// and word tests, the numbers, the negative classes, the score and the
// decision.
#include "pipeline/intake/recognize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaro {
namespace {

using Words = std::vector<std::string>;

// Builds the second text form contains_keyword takes, in which a keyword torn apart by white space
// is whole again. Dropping the plain space is enough because normalize_for_match has already
// turned tabs, line breaks and Unicode white space into single spaces: "rech nung" becomes
// "rechnung".
std::string compact_of(const std::string& normalized) {
  std::string out;
  for (char c : normalized) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// ---- Prepared forms -----------------------------------------------------

struct FormCase {
  const char* text;
  const char* normalized;
  // The form for word tests: whatever is no ASCII letter or digit separates words, and one space
  // stands at each end. Text without words gives one space, not an empty string.
  const char* padded;
};

// Shows where the two forms part. "Check-In" keeps its hyphen in the normalized form but becomes "
// check in " in the padded one, so a keyword can insist on a hyphen and a word test cannot. In
// "Café Müller" the ü is spelled out before other non-ASCII characters turn into separators, so
// "mueller" survives while é leaves "caf".
TEST(NormalizeForMatch, LowersSpellsOutUmlautsAndCollapsesWhiteSpace) {
  const FormCase cases[] = {
      {"", "", " "},
      {" \t\n ", "", " "},
      {"  Reise\t\n Bestätigung  ", "reise bestaetigung", " reise bestaetigung "},
      {"ÄÖÜ äöü", "aeoeue aeoeue", " aeoeue aeoeue "},
      {"Straße STRASSE \u1E9E", "strasse strasse ss", " strasse strasse ss "},  // capital sharp s too
      {"Reise\u00ADbüro", "reisebuero", " reisebuero "},                        // a soft hyphen joins
      {"a \u00AD b", "a b", " a b "},                                           // and leaves a space alone
      {"a\u00A0\u2003b\u3000\u2028c\u0085d", "a b c d", " a b c d "},           // Unicode white space
      {"Check-In", "check-in", " check in "},
      {"Café Müller, 12.", "café mueller, 12.", " caf mueller 12 "},  // é is no ASCII letter
      {"\u0130stanbul", "i\u0307stanbul", " i stanbul "},             // the full mapping: i + dot above
      {"ΟΔΟΣ", "οδοσ", " "},                                          // each character on its own: no final sigma
      {"\u212A", "k", " k "},                                         // the Kelvin sign lowers to an ASCII letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_for_match(c.text), c.normalized) << c.text;
    EXPECT_EQ(padded_words(c.text), c.padded) << c.text;
  }
}

// ---- Keyword and word tests ---------------------------------------------

struct MatchCase {
  const char* text;
  const char* needle;
  bool found;
};

// A keyword is found anywhere in the normalized text or, if it is long enough, in the text without
// spaces. The cases put that limit between five and seven characters: "Vor gang" gives "vorgang"
// and counts, "Re ise" gives "reise" and does not. Shorter keywords would too easily turn up
// across the border of two unrelated words. Below three characters a keyword finds nothing, and a
// blank one does not match everywhere as an empty string would.
TEST(ContainsKeyword, FindsSubstringsAndBrokenLongKeywords) {
  const MatchCase cases[] = {
      {"Eingangsrechnung", "Rechnung", true},  // also inside a longer word
      {"REISEBÜRO Sonnenschein", "reisebuero sonnenschein", true},
      {"Reisebuero Sonnenschein", "Reisebüro Sonnenschein", true},
      {"Reisebüro\n\tSonnenschein", "Reisebüro Sonnenschein", true},
      {"Reisebüro Sonnen\nschein", "Reisebüro Sonnenschein", true},  // broken across lines
      {"WEB CODE: 4711", "WebCode", true},                           // seven characters, spaced
      {"Rech nung", "Rechnung", true},
      {"Vor gang", "Vorgang", true},
      {"Re ise", "Reise", false},  // five characters are too few to be found spaced
      {"check-in", "Check-in", true},
      {"Check- in", "Check-in", true},
      {"check in", "Check-in", false},  // the hyphen belongs to the keyword
      {"ab ab", "ab", false},           // too short to mean anything
      {"xabcx", "abc", true},
      {"x", "   ", false},
  };
  for (const auto& c : cases) {
    const std::string normalized = normalize_for_match(c.text);
    EXPECT_EQ(contains_keyword(normalized, compact_of(normalized), c.needle), c.found) << c.text << " / " << c.needle;
  }
}

// The space before a word in the padded text marks its start. " tax return" lies in " tax returns
// ", since nothing is asked of what follows, but not in " taxes return ", where the first word has
// run on. "Rückflug" becomes " rueckflug " and has no space before "flug". The needle is padded in
// the same way, which makes "Gepäck" and "gepaeck" equal.
TEST(ContainsWord, BeginsAtAWordStartAndMayRunOn) {
  const MatchCase cases[] = {
      {"Flugzeiten", "flug", true},
      {"Hotelname", "hotel", true},
      {"Rückflug", "flug", false},
      {"Steuer: Tax Return 2025", "tax return", true},
      {"tax-returns", "tax return", true},  // only the last word may run on
      {"taxes return", "tax return", false},
      {"tax\nreturn", "tax return", true},
      {"E-Ticket", "e ticket", true},
      {"Gepäck", "gepaeck", true},
      {"Gepäck", "Gepäck", true},
      {"Café", "caf", true},
      {"x a b", "a b", true},  // the inner space counts towards three characters
      {"ab", "ab", false},
      {"", "hotel", false},
      {"hotel", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_word(padded_words(c.text), c.needle), c.found) << c.text << " / " << c.needle;
  }
}

TEST(ContainsAnyWord, IsTrueWhenOneEntryIs) {
  const std::string padded = padded_words("Hotel Meerblick");
  const std::string_view table[] = {"zzz", "hotel"};
  EXPECT_TRUE(contains_any_word(padded, table));
  EXPECT_TRUE(contains_any_word(padded, Words{"ab", "meer"}));
  EXPECT_FALSE(contains_any_word(padded, Words{"ab", "blick"}));
  EXPECT_FALSE(contains_any_word(padded, Words{}));
}

// ---- Order numbers ------------------------------------------------------

struct OrderCase {
  const char* text;
  // A set, so a number repeated after several order words counts once.
  std::set<std::string> numbers;
};

// After a word that begins with an order word, the next word is taken if it consists of three to
// twelve ASCII digits, otherwise the one after it gets its chance. In "Auftrag 12 345" the "12" is
// too short and "345" is taken; in "Auftrag Nr. vom 4711" both chances are used up before the
// number comes. Punctuation splits words, so "2026-4712" is two words and the first wins.
// "Vorgänge" becomes "vorgaenge", which does not begin with "vorgang".
TEST(FindOrderNumbers, TakesTheNextOrTheWordAfterIt) {
  const OrderCase cases[] = {
      {"Auftrag Nr. 4711", {"4711"}},
      {"Auftragsnummer: 4711", {"4711"}},
      {"VORGANGSNR 007", {"007"}},
      {"Vorgang: 2026-4712", {"2026"}},
      {"Auftraggeber 12345", {"12345"}},  // any word that begins with it
      {"Auftrag 12", {}},                 // two digits, and no word after it
      {"Auftrag 12 345", {"345"}},
      {"Auftrag 1234567890123", {}},
      {"Auftrag 1234567890123 4711", {"4711"}},  // thirteen digits: the word after it instead
      {"Auftrag 123456789012", {"123456789012"}},
      {"Auftrag Nr. vom 4711", {}},  // no third word
      {"Auftrag 123abc", {}},
      {"Auftrag \u0661\u0662\u0663\u0664", {}},  // digits, but not ASCII ones
      {"Auftra 4711", {}},
      {"Vorgänge 4711", {}},
      {"Auftrag 4711, Auftrag 4711; Vorgang 4711", {"4711"}},
      {"Auftrag 100 Auftrag 200 Vorgang 300 Auftrag 400", {"100", "200", "300", "400"}},
      {"Auftrag", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_order_numbers(c.text), c.numbers) << c.text;
}

// ---- Phone numbers ------------------------------------------------------

struct PhoneCase {
  const char* text;
  // Two entries for each number found, in text order: the national form, then the digits without a
  // "(0)". The two may be equal, and duplicates are kept.
  std::vector<std::string> phones;
};

// A run of digits and separators counts from six digits on. In "+49 (0)30 / 8147 2210" the "(0)"
// is dropped, leaving 493081472210, and the national form then loses the 49. A full stop is a
// separator, so the date 12.03.2026 is collected as eight digits; a comma is not, and 12,50 falls
// into two runs that are too short.
TEST(PhoneNumbers, CollectsRunsOfDigitsAndSeparators) {
  const PhoneCase cases[] = {
      {"Tel. +49 (0)30 / 8147 2210", {"3081472210", "493081472210"}},
      {"Tel. (030) 81 47-22.10", {"3081472210", "03081472210"}},
      {"0049 30 1234", {"301234", "0049301234"}},
      {"030\u00A0814722", {"30814722", "030814722"}},
      {"(0)(0)123456", {"123456", "123456"}},
      {"4930123 x", {"4930123", "4930123"}},  // too short for the country code to go
      {"am 12.03.2026", {"12032026", "12032026"}},
      {"Tel 12345", {}},
      {"12,50 EUR", {}},
      {"+49 30 1\n234567", {"234567", "234567"}},                            // a line break ends a number
      {"Fax 03011 1\u2003234567", {"30111", "030111", "234567", "234567"}},  // an em space ends one
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_numbers(c.text), c.phones) << c.text;
}

// The run is passed by reference and must come back empty even if its four digits are too few;
// left in place, they would be glued to the next number gathered in the same string. Results are
// added to the vector.
TEST(CollectPhoneNumbers, EmptiesTheRunWhetherItCountsOrNot) {
  std::vector<std::string> phones;
  std::string run = " 12-34 ";
  collect_phone_numbers(run, phones);
  EXPECT_EQ(run, "");
  EXPECT_TRUE(phones.empty());
  run = "+49 (0) 89 123456";
  collect_phone_numbers(run, phones);
  EXPECT_EQ(run, "");
  EXPECT_EQ(phones, (std::vector<std::string>{"89123456", "4989123456"}));
}

struct DigitsCase {
  const char* digits;
  const char* normalized;
};

// After leading zeros the country code goes at any length, but a bare 49 needs ten digits:
// 4930123456 loses it, 493012345 with nine keeps it, since 49 may also begin a local number. A
// zero behind the country code goes as well, so 00490301234 ends as 301234. Zeros alone, or 0049
// with nothing after it, give an empty string.
TEST(NormalizePhoneDigits, GivesTheNationalForm) {
  const DigitsCase cases[] = {
      {"0049301234567", "301234567"},
      {"49301234567", "301234567"},
      {"0301234567", "301234567"},
      {"4930123456", "30123456"},
      {"493012345", "493012345"},
      {"0049", ""},
      {"004", "4"},
      {"00000", ""},
      {"", ""},
      {"00490301234", "301234"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phone_digits(c.digits), c.normalized) << c.digits;
}

// ---- Negative classes ---------------------------------------------------

TEST(IsNotWeakWord, ComparesInPaddedForm) {
  // This is equality of whole entries, not a word test. Case, outer blanks and the colon vanish in
  // the padded form, but "Bilanzen" and "alter Kontostand" remain different entries from the weak
  // words they contain.
  EXPECT_FALSE(is_not_weak_word("Bilanz"));
  EXPECT_FALSE(is_not_weak_word("  KONTOSTAND "));
  EXPECT_FALSE(is_not_weak_word("Wertstellung:"));
  EXPECT_TRUE(is_not_weak_word("Bilanzen"));
  EXPECT_TRUE(is_not_weak_word("alter Kontostand"));
  EXPECT_TRUE(is_not_weak_word("Gutachten"));
}

struct NegativeCase {
  const char* text;
  Words custom;
  // Cancels a single weak word; strong classes, custom words and two weak words together are not
  // affected.
  bool lenient;
  std::optional<DocumentKind> kind;
};

// The order of the steps decides the kind: "Lohnsteuer, Gutachten" is Payroll because strong
// classes come before custom words. A lone weak word gives way to lenient, to "Voucher" or to one
// order number, but not to four. With two weak words the table order counts, not the text:
// "Kontostand und Bilanz" is Accounts although the bank word stands first.
TEST(NegativeDocumentClass, StrongClassesCustomWordsThenWeakWords) {
  using K = DocumentKind;
  const NegativeCase cases[] = {
      {"Gehaltsabrechnung März 2026", {}, false, K::Payroll},
      {"Reisebestätigung, Voucher\nGehaltsabrechnung", {}, true, K::Payroll},  // lenient does not matter
      {"Kontoauszug mit Lohnsteuer", {}, false, K::Payroll},                   // the classes in order
      {"Summen- und Saldenliste", {}, false, K::Accounts},
      {"Gewinn- und Verlustrechnung", {}, false, K::Accounts},
      {"Umsatzsteuer-Voranmeldung", {}, false, K::Tax},
      {"Körperschaftsteuer 2025", {}, false, K::Tax},
      {"Neuer Kontostand: 12,00", {}, false, K::Bank},
      {"Reisebestätigung Hotel Meerblick", {}, false, std::nullopt},
      // One weak word, and what cancels it.
      {"Kontostand 1.234,00 EUR", {}, false, K::Bank},
      {"Kontostand 1.234,00 EUR", {}, true, std::nullopt},
      {"Kontostand, Auftrag 123456", {}, false, std::nullopt},
      {"Kontostand, Voucher", {}, false, std::nullopt},
      {"Kontostand, Auftrag 100 Auftrag 200 Auftrag 300 Auftrag 400", {}, false, K::Bank},  // a list, not an order
      // Two weak words: nothing cancels them; the first in table order.
      {"Kontostand, Wertstellung 01.06., Auftrag 123456, Voucher", {}, true, K::Bank},
      {"Kontostand und Bilanz", {}, false, K::Accounts},
      // Custom non-travel words.
      {"Gutachtenerstellung", {"Gutachten"}, false, K::Other},
      {"Verkehrsgutachten", {"Gutachten"}, false, std::nullopt},
      {"ab Gutachten", {"ab", "Gutachten"}, true, K::Other},
      {"Lohnsteuer, Gutachten", {"Gutachten"}, false, K::Payroll},
      {"Bilanz 2025", {"Bilanz"}, false, K::Accounts},  // a weak custom word acts only as a weak word
      {"Bilanz 2025, Auftrag 123456", {"Bilanz"}, false, std::nullopt},
      {"", {"Gutachten"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negative_document_class(c.text, c.custom, c.lenient), c.kind) << c.text << " lenient " << c.lenient;
  }
}

// ---- Score --------------------------------------------------------------

Markers agency_markers(Words agency) {
  // Leaves the other lists empty, so the built-in booking and travel words apply and there are no
  // custom non-travel words.
  Markers m;
  m.agency = std::move(agency);
  return m;
}

struct MarkerCase {
  const char* text;
  Words agency;
  bool found;
};

// The look of an entry decides how it is compared. With letters it is searched as text. Fewer than
// eight bare digits must form a whole word, so "0301234" is not found in "Tel 030 1234" although
// the digits agree. Longer or separated digits are compared as phone numbers, both sides in
// national form: the entry "+49 30 8147 2210" and the text "(030) 81 47 22 10" both give
// 3081472210. One matching entry is enough.
TEST(ScoreTravelDocument, FindsAgencyMarkersAsWordsNumbersAndPhones) {
  const Words phone = {"+49 30 8147 2210"};
  const MarkerCase cases[] = {
      {"Reisebüro Sonnenschein GmbH", {"Reisebüro Sonnenschein"}, true},
      {"REISEBUERO  SONNENSCHEIN", {"Reisebüro Sonnenschein"}, true},
      {"Reisebüro Sonnen\u00ADschein", {"Reisebuero Sonnenschein"}, true},
      {"Reisebüro Sonnen\nschein", {"Reisebüro Sonnenschein"}, true},
      {"Reisebüro Wolkenbruch", {"Reisebüro Sonnenschein"}, false},
      {"Reisebüro Wolkenbruch", {"  ", "xy", "Wolkenbruch"}, true},  // short entries are skipped
      // A number of fewer than eight digits is a whole word of the text.
      {"Agenturnummer 47110", {"47110"}, true},
      {"Kd-Nr.47110-3", {"47110"}, true},
      {"Agenturnummer 471105", {"47110"}, false},
      {"Agenturnummer A47110", {"47110"}, false},
      {"Tel 0301234", {"0301234"}, true},
      {"Tel 030 1234", {"0301234"}, false},
      // Anything else of digits and separators is a phone number.
      {"Tel 030 12345", {"03012345"}, true},
      {"Tel. 030 / 8147 2210", phone, true},
      {"Tel. (030) 81 47 22 10", phone, true},
      {"Tel. +49 (0)30 8147-2210", phone, true},
      {"Tel. 0049.30.81472210", phone, true},
      {"Tel. +49\u00A030\u00A08147\u00A02210", phone, true},
      {"Tel. 030 8147 2211", phone, false},
      {"Tel. 030-8147\n2210", phone, false},
      {"Tel. 030 8147 2210", {"(030) 8147 2210"}, true},
      {"Tel. 030 8147 2210", {"0049 (0) 30 8147 2210"}, true},
      {"Tel. 123 45", {"123 45"}, false},  // five digits are no phone number
      {"Tel. 4930", {"+49-30"}, false},
      {"Tel. 030", {"Tel. 030"}, true},  // letters make it a word
      {"Reisebüro Sonnenschein", {}, false},
  };
  for (const auto& c : cases) {
    // Calling front() on an empty vector is undefined, hence the check before the first entry is
    // printed.
    EXPECT_EQ(score_travel_document(c.text, agency_markers(c.agency)).agency_marker, c.found)
        << c.text << " / " << (c.agency.empty() ? "" : c.agency.front());
  }
}

struct ListCase {
  const char* text;
  Words list;
  bool found;
};

// A list with entries replaces the built-in keywords even when its entries are too short to match:
// {"ab", "xy"} leaves nothing that could be found. Entries follow the keyword test, so they also
// count inside a longer word, as in "Eingangsrechnung".
TEST(ScoreTravelDocument, BookingKeywordsFromTheAgencyElseBuiltIn) {
  const ListCase cases[] = {
      {"check-in ab 14 Uhr", {}, true},
      {"Check- in ab 14 Uhr", {}, true},
      {"check in ab 14 Uhr", {}, false},
      {"Eingangsrechnung", {}, true},
      {"Ihr WebCode lautet", {}, true},
      {"Lieferschein Nr. 77", {}, false},
      {"Reiseauftrag 12", {"Reiseauftrag"}, true},
      {"Buchungsbestätigung", {"Reiseauftrag"}, false},  // the built-in keywords no longer count
      {"Buchungsbestätigung ab", {"ab", "xy"}, false},
  };
  for (const auto& c : cases) {
    Markers m;
    m.booking = c.list;
    EXPECT_EQ(score_travel_document(c.text, m).booking_keyword, c.found) << c.text;
  }
}

// These entries follow the word test instead, so "Safari" is found at the start of "Safaritour".
// Here too {"ab"} shuts out the built-in words without matching anything itself.
TEST(ScoreTravelDocument, TravelVocabularyFromTheAgencyElseBuiltIn) {
  const ListCase cases[] = {
      {"Flugzeiten", {}, true},           {"All-inclusive", {}, true},      {"Ihr Lieferschein", {}, false},
      {"checkmytrip.com", {}, true},      {"Safaritour", {"Safari"}, true}, {"Hotel Meerblick", {"Safari"}, false},
      {"Hotel Meerblick", {"ab"}, false},
  };
  for (const auto& c : cases) {
    Markers m;
    m.travel = c.list;
    EXPECT_EQ(score_travel_document(c.text, m).travel_vocabulary, c.found) << c.text;
  }
}

// The first text raises all four flags at once: they are computed independently, and a negative
// word does not switch off the others. Weighing them against each other is left to
// classify_document.
TEST(ScoreTravelDocument, ComputesEveryFlag) {
  Markers m = agency_markers({"Reisebüro Sonnenschein"});
  m.non_travel = {"Gutachten"};
  EXPECT_EQ(score_travel_document("Reisebüro Sonnenschein: Buchungsbestätigung, Hotel, Gehaltsabrechnung", m),
            (RecognitionScore{true, true, true, true}));
  // The negative flag is that of the non-travel words, lenient off.
  EXPECT_EQ(score_travel_document("Gutachten", m), (RecognitionScore{false, false, false, true}));
  EXPECT_EQ(score_travel_document("Kontostand", m), (RecognitionScore{false, false, false, true}));
  EXPECT_EQ(score_travel_document("", m), (RecognitionScore{}));
}

// ---- Decision -----------------------------------------------------------

constexpr const char* kOurTravelText = "Reisebüro Sonnenschein\nBuchungsbestätigung\nHotel Meerblick, 7 Nächte\n";
constexpr const char* kForeignTravelText = "Reisebüro Wolkenbruch\nBuchungsbestätigung\nHotel Meerblick\n";
// Four different numbers, one more than a document may hold before it is refused as a list.
constexpr const char* kFourOrders = "Auftrag 1001\nAuftrag 1002\nAuftrag 1003\nAuftrag 1004\n";

struct DecisionCase {
  // Becomes part of the test's name, so it must be unique and consist of letters, digits or
  // underscores.
  const char* name;
  std::optional<std::string> text;  // none: extraction failed
  Markers markers;
  // Waives the agency marker; the text must still be readable and pass as a travel document.
  bool from_booking_program_temp;
  bool lenient;
  Classification expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecisionCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class ClassifyDocument : public ::testing::TestWithParam<DecisionCase> {};

// The cases fix this order: failed extraction, list, paperwork, acceptance by lenient, blank text,
// no travel document, origin in the booking program, agency marker. Where two rules apply, the
// earlier one gives the reason: a payroll text with four order numbers is refused as a list.
TEST_P(ClassifyDocument, DecidesByTheFirstRuleThatApplies) {
  const DecisionCase& c = GetParam();
  const std::optional<std::string_view> text =
      c.text ? std::optional<std::string_view>(*c.text) : std::optional<std::string_view>();
  EXPECT_EQ(classify_document(text, c.markers, c.from_booking_program_temp, c.lenient), c.expected);
}

using C = Classification;
using R = SkippedReason;
const Markers kOurs = agency_markers({"Reisebüro Sonnenschein"});

// Works on a copy, so kOurs stays unchanged for the other cases.
Markers with_non_travel(Markers m, Words words) {
  m.non_travel = std::move(words);
  return m;
}

Markers with_booking(Markers m, Words words) {
  m.booking = std::move(words);
  return m;
}

// Several cases start from kOurTravelText, which is accepted by itself, and add one thing, so a
// refusal must come from the addition. The prefix makes this suite Rules/ClassifyDocument and
// keeps it apart from the plain tests below that use the name ClassifyDocument.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyDocument,
    ::testing::Values(
        DecisionCase{"FailedExtractionIsUnreadable", std::nullopt, kOurs, true, false, C::refuse(R::Unreadable)},
        DecisionCase{"FailedExtractionIsAcceptedWhenLenient", std::nullopt, kOurs, true, true, C::accept()},
        DecisionCase{"FourOrderNumbersAreAListEvenWhenLenient", std::string(kOurTravelText) + kFourOrders, kOurs, true,
                     true, C::refuse(R::List)},
        DecisionCase{"AListBeforePaperwork", std::string("Gehaltsabrechnung\n") + kFourOrders, kOurs, false, false,
                     C::refuse(R::List)},
        DecisionCase{"ThreeOrderNumbersAreNoList",
                     std::string(kOurTravelText) + "Auftrag 1001, Auftrag 1002, Vorgang 1003", kOurs, false, false,
                     C::accept()},
        DecisionCase{"StrongPaperworkEvenWhenLenient", std::string(kOurTravelText) + "Gehaltsabrechnung", kOurs, true,
                     true, C::refuse(R::Paperwork, DocumentKind::Payroll)},
        DecisionCase{"CustomNonTravelWordIsOtherPaperwork", std::string(kOurTravelText) + "Gutachten",
                     with_non_travel(kOurs, {"Gutachten"}), false, false, C::refuse(R::Paperwork, DocumentKind::Other)},
        DecisionCase{"WeakWordIsPaperwork", std::string("Kontostand 1.234,00 EUR"), kOurs, false, false,
                     C::refuse(R::Paperwork, DocumentKind::Bank)},
        DecisionCase{"WeakWordIsIgnoredWhenLenient", std::string("Kontostand 1.234,00 EUR"), kOurs, true, true,
                     C::accept()},
        DecisionCase{"EmptyTextIsAcceptedWhenLenient", std::string(), kOurs, true, true, C::accept()},
        DecisionCase{"EmptyTextIsUnreadable", std::string(), kOurs, true, false, C::refuse(R::Unreadable)},
        DecisionCase{"WhiteSpaceOnlyIsUnreadable", std::string(" \n\f\u00A0\u3000"), kOurs, false, false,
                     C::refuse(R::Unreadable)},
        DecisionCase{"BookingKeywordWithoutTravelIsNotTravel", std::string("Reisebüro Sonnenschein\nRechnung Nr. 77"),
                     kOurs, true, false, C::refuse(R::NotTravel)},
        DecisionCase{"TravelWithoutBookingKeywordIsNotTravel",
                     std::string("Reisebüro Sonnenschein\nHotel Meerblick, 7 Nächte"), kOurs, true, false,
                     C::refuse(R::NotTravel)},
        DecisionCase{"ShortBookingEntriesFindNothing", std::string(kOurTravelText), with_booking(kOurs, {"ab"}), true,
                     false, C::refuse(R::NotTravel)},
        DecisionCase{"OursIsAccepted", std::string(kOurTravelText), kOurs, false, false, C::accept()},
        DecisionCase{"AnotherAgencysIsRefused", std::string(kForeignTravelText), kOurs, false, false,
                     C::refuse(R::OtherAgency)},
        DecisionCase{"AnotherAgencysIsAcceptedFromTheBookingProgram", std::string(kForeignTravelText), kOurs, true,
                     false, C::accept()},
        DecisionCase{"NoAgencyMarkersRefuseEverywhereElse", std::string(kOurTravelText), Markers{}, false, false,
                     C::refuse(R::OtherAgency)},
        DecisionCase{"NoAgencyMarkersAcceptFromTheBookingProgram", std::string(kOurTravelText), Markers{}, true, false,
                     C::accept()}),
    [](const ::testing::TestParamInfo<DecisionCase>& param_info) { return std::string(param_info.param.name); });

// This overload takes the extraction result directly. A failure counts as no text, and a success
// is judged by its text, so one that holds nothing but line breaks is refused as well.
TEST(ClassifyDocument, TakesTheWorkersOutcome) {
  EXPECT_EQ(classify_document(ExtractOutcome::failed("reader exited with exit status: 2"), kOurs, false, false),
            C::refuse(R::Unreadable));
  EXPECT_EQ(classify_document(ExtractOutcome::failed("killed"), kOurs, true, true), C::accept());
  EXPECT_EQ(classify_document(ExtractOutcome::success(kOurTravelText), kOurs, false, false), C::accept());
  EXPECT_EQ(classify_document(ExtractOutcome::success("\n\n"), kOurs, false, false), C::refuse(R::Unreadable));
}

TEST(ClassifyDocument, OnlyPaperworkCarriesAKind) {
  const C refused = classify_document(std::string_view("Kontoauszug"), kOurs, false, false);
  // Ends the test if the document was accepted, because there would be no refusal to read the kind
  // from.
  ASSERT_FALSE(refused.accepted());
  EXPECT_EQ(refused.refusal->kind, DocumentKind::Bank);
  const C foreign = classify_document(std::string_view(kForeignTravelText), kOurs, false, false);
  ASSERT_FALSE(foreign.accepted());
  EXPECT_EQ(foreign.refusal->kind, std::nullopt);
  EXPECT_TRUE(classify_document(std::string_view(kOurTravelText), kOurs, false, false).accepted());
}

}  // namespace
}  // namespace tessaro
