// The booking program's file names: its document name forms, its lists and
// the parts these rules are built from.
#include "pipeline/booking_program/booking_program_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Rest = std::optional<std::string_view>;

struct NameCase {
  const char* path;
  const char* name;
};

// A trailing slash or "." is skipped, so "Belege/." gives "Belege"; a path that ends in "..", the
// root, "." and the empty path have no name and fall back to "Dokument.pdf".
TEST(DisplayFileName, IsTheLastComponentOrDokument) {
  // The Latin-1 literal is split because a hex escape takes all hex digits that follow: without
  // the split, the "e" of "e.pdf" would become part of it. Each of the two invalid bytes gives a
  // U+FFFD of its own.
  const NameCase cases[] = {
      {"/home/anna/Downloads/Reise.pdf", "Reise.pdf"},
      {"Reise.pdf", "Reise.pdf"},
      {"/tmp/myjack/Rechnung - Auftrag 123456.pdf", "Rechnung - Auftrag 123456.pdf"},
      {"/home/anna/Belege/", "Belege"},
      {"/home/anna/Belege/.", "Belege"},
      {"/home/anna/..", "Dokument.pdf"},
      {"/", "Dokument.pdf"},
      {".", "Dokument.pdf"},
      {"", "Dokument.pdf"},
      {"/tmp/Gr\xF6\xDF"
       "e.pdf",
       "Gr\uFFFD\uFFFD"
       "e.pdf"},  // Latin-1 bytes of an old archive
  };
  for (const auto& c : cases) EXPECT_EQ(display_file_name(fs::path(c.path)), c.name) << c.path;
}

// `name` is a file name in two of the tests and a plain piece of text in IsLettersSpacesHyphens.
struct FlagCase {
  const char* name;
  bool expected;
};

// For "123456.pdf-1.pdf" leading_digits leaves ".pdf-1.pdf", and is_copy_suffix finds nothing in
// front of that ending, so the name counts. Thirteen digits already fail at the number. The "##V"
// form needs one to twelve digits and both closing signs, but no ".pdf".
TEST(IsBackofficeDocumentName, KnowsBothFormsOfTheBookingProgram) {
  const FlagCase cases[] = {
      // "- Auftrag {number}" and what may follow it.
      {"Rechnung - Auftrag 123456.pdf", true},
      {"Rechnung - Auftrag 123456.PDF", true},
      {"Rechnung - Auftrag 123456 - Meier.pdf", true},
      {"Rechnung -   Auftrag 123456-Meier.pdf", true},
      {"Rechnung - Auftrag 123456.pdf-1.pdf", true},
      {"Rechnung - Auftrag 123456.pdf.pdf", true},
      {"Rechnung - Auftrag 123456.pdf (Kopie).pdf", true},
      {"Rechnung - Auftrag 123456.pdf (Kopie)-2.pdf", true},
      {"Rechnung - Auftrag 1.pdf", true},
      {"Rechnung - Auftrag 123456789012.pdf", true},
      {"Rechnung - Auftrag 1234567890123.pdf", false},  // thirteen digits
      {"Rechnung - Auftrag 123456.pdf-1234.pdf", false},
      {"Rechnung - Auftrag 123456.pdf-1 (Kopie).pdf", false},
      {"Rechnung - Auftrag 123456 (1).pdf", false},  // a tag must follow ".pdf" and hold no digits
      {"Rechnung - Auftrag 123456", false},
      {"Rechnung - Auftrag 123456.pdfx", false},
      {"Rechnung - Auftrag .pdf", false},
      {"Rechnung -Auftrag 123456.pdf", false},  // a space on both sides of the word
      {"Rechnung Auftrag 123456.pdf", false},   // nothing ending in "-" in front of it
      {"- Auftrag 123456.pdf", true},
      {" Auftrag 123456.pdf", false},
      {"Rechnung - auftrag 123456.pdf", false},  // the capital A counts
      // Every occurrence is tried.
      {"Auftrag 1 - Auftrag 123456.pdf", true},
      {"Rechnung - Auftrag x - Auftrag 123456.pdf", true},
      // "##V{process}##".
      {"Voucher ##V4711## Meier.pdf", true},
      {"##V123456789012##", true},
      {"##V1234567890123##.pdf", false},
      {"Voucher ##V##.pdf", false},
      {"Voucher ##V4711#.pdf", false},
      {"Voucher ##v4711##.pdf", false},
      {"##V## ##V7##", true},
      {"Dokument.pdf", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backoffice_document_name(c.name), c.expected) << c.name;
}

// A list is known by a word in any letter case or by a print stamp of 4-2-2-6 digits joined by
// hyphens. A document name rules a list out first, even when it holds such a word or stamp.
TEST(IsBookingProgramList, ByListWordOrPrintStamp) {
  const FlagCase cases[] = {
      {"OP-Liste Mai.pdf", true},
      {"OP Liste Mai.pdf", true},
      {"Offene  Posten.pdf", true},
      {"Umsatzstatistik.pdf", true},
      {"Provisionsabrechnung.pdf", true},
      {"Teilnehmerliste.pdf", true},  // also inside a longer word
      {"KASSENBUCH 2026.pdf", true},
      {"Gutscheine.pdf", true},
      {"Hotelgutschein.pdf", false},  // "gutscheine" needs its final e
      {"Buchungsjournal.pdf", true},
      {"Report 2026-03-01-091500.pdf", true},
      {"Report 0000-99-99-999999.pdf", true},  // the digits are not checked as a date
      {"Report 2026-03-01-09150.pdf", false},
      {"Report 2026-03-01 091500.pdf", false},
      {"Rechnung - Auftrag 123456 - Provision.pdf", false},  // a document name is never a list
      {"Voucher ##V4711## Liste 2026-03-01-091500.pdf", false},
      {"Rechnung - Auftrag 123456 (Liste).pdf", true},  // no document name, so the word counts
      {"Reisebestätigung Meier.pdf", false},
      {"Dokument.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_booking_program_list(c.name), c.expected) << c.name;
}

struct RestCase {
  const char* text;
  // nullopt means that the text does not match; an empty rest means that it matches and nothing is
  // left over.
  Rest rest;
};

// A run of thirteen digits fails as a whole. Taking twelve of them and leaving "3x" would let an
// overlong number pass as a valid one.
TEST(LeadingDigits, GivesTheRestAfterOneToTwelveDigits) {
  const RestCase cases[] = {
      {"123456.pdf", ".pdf"}, {"7", ""},
      {"123456789012x", "x"}, {"1234567890123x", std::nullopt},  // not shortened to twelve
      {"x123", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_digits(c.text), c.rest) << c.text;
}

// The dot belongs to the ending and must stand right before it at the very end: ".pdf" leaves an
// empty text, "a_pdf" and "a.pdfx" match nothing.
TEST(StripPdfExtension, IgnoresTheLetterCase) {
  const RestCase cases[] = {
      {"a.pdf", "a"},        {"a.PDF", "a"},           {"a.PdF", "a"},          {".pdf", ""},
      {"pdf", std::nullopt}, {"a.pdfx", std::nullopt}, {"a_pdf", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_pdf_extension(c.text), c.rest) << c.text;
}

// Letters beyond ASCII count too, so the text is read as characters and not as bytes. The empty
// text passes, so a caller that needs a word must check for that itself, as is_copy_suffix refuses
// ".pdf ().pdf".
TEST(IsLettersSpacesHyphens, TakesAnyAlphabeticCharacter) {
  const FlagCase cases[] = {
      {"", true},         {"Kopie", true},    {"Kopie - neu", true}, {"Ça été", true},  {"副本", true},
      {"Kopie 2", false}, {"Kopie_a", false}, {"Kopie(a)", false},   {"Kopie.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_letters_spaces_hyphens(c.name), c.expected) << c.name;
}

// A duplicate ending is ".pdf", then optionally a tag in parentheses, then optionally a hyphen
// with one to three digits, then ".pdf" again. " - Meier.pdf (Kopie).pdf" therefore gives " -
// Meier". The tag holds letters, spaces and hyphens only.
TEST(IsCopySuffix, GivesTheTextInFrontOfADuplicateEnding) {
  // Forty letters are the longest tag taken, forty-one are refused.
  const std::string tag40(40, 'k');
  const std::string tag41(41, 'k');
  // The cases keep only pointers into these two strings, so both must live until the loop is done.
  const std::string with40 = ".pdf (" + tag40 + ").pdf";
  const std::string with41 = ".pdf (" + tag41 + ").pdf";
  const RestCase cases[] = {
      {".pdf.pdf", ""},
      {".PDF.pdf", ""},
      {".pdf-1.pdf", ""},
      {".pdf-999.pdf", ""},
      {".pdf (Kopie).pdf", ""},
      {".pdf (Kopie)-2.pdf", ""},
      {".pdf (Kopie von Anna).Pdf", ""},
      {"x.pdf.pdf", "x"},
      {" - Meier.pdf (Kopie).pdf", " - Meier"},
      {with40.c_str(), ""},
      {with41.c_str(), std::nullopt},
      {".pdf ().pdf", std::nullopt},
      {".pdf (Kopie 1).pdf", std::nullopt},
      {".pdf-1 (Kopie).pdf", std::nullopt},  // the number comes last
      {".pdf-1234.pdf", std::nullopt},
      {".pdf1.pdf", std::nullopt},
      {"-1.pdf", std::nullopt},
      {".pdf", std::nullopt},
      {".pdf.txt", std::nullopt},
      {"(Kopie).pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_copy_suffix(c.text), c.rest) << c.text;
}

}  // namespace
}  // namespace tessaro
