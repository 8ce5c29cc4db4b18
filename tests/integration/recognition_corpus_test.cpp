// A small corpus of generated PDFs through the real text worker and
// recognition, as the intake puts them together: a list by its name is
// refused before any text is read; a document of the booking program's
// temporary folder under one of its document names is lenient.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pipeline/booking_program/booking_program_names.hpp"
#include "pipeline/intake/extract_text.hpp"
#include "pipeline/intake/recognize.hpp"
#include "support/pdf_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::make_pdf;

// One row of the corpus. The name becomes part of the gtest name, so it has to be unique and made
// of letters, digits or underscores.
struct CorpusDocument {
  const char* name;
  // The PDF is written to disk under this name, and recognition learns it only from the path.
  const char* file_name;
  std::string pdf;
  DocumentOrigin origin;
  Classification expected;
  bool text_read = true;  // false: the name alone decides
};

// gtest finds this by argument-dependent lookup. Without it a failure would print the raw bytes of
// the struct instead of the row's name.
void PrintTo(const CorpusDocument& c, std::ostream* os) { *os << c.name; }

// The PDFs write the same marks differently: "Reisebüro" for "Reisebuero", and "+49 (0)30 8147
// 2210" for "0049 30 8147 2210". The two accepted downloads therefore depend on matching across
// spellings, not on equal strings.
Markers agency_markers() {
  Markers m;
  // As the portal sends them: spelled without umlauts, the phone with its
  // country code.
  m.agency = {"Reisebuero Sonnenschein", "0049 30 8147 2210"};
  return m;
}

class RecognitionCorpus : public ::testing::TestWithParam<CorpusDocument> {
 protected:
  // The member initialisers below have run by now, so work_dir_ is set and the sandbox exists.
  // create_directory makes just the last level of a path.
  RecognitionCorpus() { fs::create_directory(work_dir_); }

  // text_read tells apart two refusals that look the same: a list known by its name and a list
  // found in the text both give SkippedReason::List.
  struct Run {
    Classification decision;
    bool text_read = false;
  };

  // The intake's order: name first, then the worker, then the decision.
  [[nodiscard]] Run recognise(const fs::path& pdf, DocumentOrigin origin) const {
    const std::string name = display_file_name(pdf);
    if (is_booking_program_list(name)) return {Classification::refuse(SkippedReason::List), false};
    // A failed extraction does not end the run. The outcome goes to classify_document, which
    // refuses it as unreadable or, when lenient, accepts it.
    const ExtractOutcome text = extract_text_in_child(pdf, work_dir_, options_);
    // The origin and the leniency count separately. "Bestaetigung.pdf" from the temporary folder
    // is not lenient, yet another agency's confirmation passes there. "Scan.pdf" from the same
    // folder is refused for having no text, while "Voucher - Auftrag 100231.pdf" is lenient and
    // accepted. From Downloads that voucher name changes nothing.
    const bool from_temp = origin == DocumentOrigin::MyjackTemp;
    const bool lenient = from_temp && is_backoffice_document_name(name);
    return {classify_document(text, agency_markers(), from_temp, lenient), true};
  }

  test::Sandbox sandbox_;
  // Has to stay below sandbox_, since members are initialised in the order of their declaration.
  fs::path work_dir_ = sandbox_.path() / "work";
  // The worker is the built program itself, started from the path the build passes in, so the
  // executable must exist before these tests run.
  ExtractOptions options_{fs::path(TESSARO_EXE_PATH), Millis(20'000)};
};

TEST_P(RecognitionCorpus, IsDecidedAsTheAgencyExpects) {
  const CorpusDocument& c = GetParam();
  // The input goes to "in", apart from the worker's own folder "work". Each row gets a new fixture
  // and so a new sandbox.
  const fs::path pdf = sandbox_.file(std::string("in/") + c.file_name, c.pdf);
  const Run run = recognise(pdf, c.origin);
  EXPECT_EQ(run.decision, c.expected);
  EXPECT_EQ(run.text_read, c.text_read);
}

// Also used under the name "OP-Liste Juni.pdf", where the same accepted content is refused because
// of the name alone.
std::string our_confirmation() {
  return make_pdf({{
      "Reisebüro Sonnenschein GmbH · Lindenstraße 12 · 10115 Berlin",
      "Buchungsbestätigung",
      "Vorgangsnummer 2026-4711",
      "Reisende: Frau Jördis Müller, Herr Björn Müller",
      "Reisetermin 12.06.2026 – 26.06.2026",
      "Hotel Meerblick, Doppelzimmer, Halbpension, 14 Nächte",
  }});
}

// The phone number is the only mark of the agency. The PDF holds a no-break
// space between area code and number; the reader gives it as a word gap.
std::string confirmation_by_phone() {
  return make_pdf({
      {"Ihre Reiseunterlagen", "Voucher Nr. 88120", "Hinflug 12.06.2026 BER – PMI 07:15",
       "Transfer zum Hotel Son Vida"},
      {"Fragen zur Reise? Telefon +49 (0)30\u00A08147 2210"},
  });
}

// Carries neither the agency's name nor its phone number. Two rows use it, and only the origin
// decides between refusal and acceptance.
std::string foreign_confirmation() {
  return make_pdf({{
      "Reisebüro Wolkenbruch · Am Markt 3 · 04109 Leipzig · Telefon 0341 55 66 77",
      "Buchungsbestätigung",
      "Reisetermin 03.08.2026 – 10.08.2026",
      "Ferienwohnung Alpenblick, 7 Nächte",
  }});
}

// Contains travel words on purpose-like terms, "Reisekostenerstattung" and "Hotel", and must still
// be refused as payroll.
std::string payslip() {
  return make_pdf({{
      "Gehaltsabrechnung Mai 2026",
      "Personalnummer 1042, Steuerklasse 1",
      "Brutto 3.850,00 €   Lohnsteuer 512,33 €",
      "Reisekostenerstattung Hotel Leipzig 124,00 €",
  }});
}

// "Müller Reise" in a booking line must not turn the statement into a travel document.
std::string bank_statement() {
  return make_pdf({{
      "Kontoauszug Nr. 5/2026",
      "Alter Kontostand 12.480,17 EUR",
      "Wertstellung 02.05.  Gutschrift Müller Reise 2.480,00",
      "Neuer Kontostand 14.960,17 EUR",
  }});
}

// Names the agency and several hotels, so it is the four different order numbers, 100231, 100232,
// 100240 and 100244, that mark it as a list. Its file name "Abreisen.pdf" is not caught
// beforehand, so the text is read.
std::string order_overview() {
  return make_pdf({{
      "Reisebüro Sonnenschein – Abreisen der Woche",
      "Auftrag 100231  Müller  Mallorca  Hotel Meerblick",
      "Auftrag 100232  Weiß    Kreta     Hotel Knossos",
      "Vorgang 100240  Groß    Rom       Flug und Hotel",
      "Auftrag 100244  Bäcker  Wien      Rundreise",
  }});
}

// Several rows share a PDF and differ in origin or file name, so a changed result points to the
// one input that differs. The lambda at the end supplies the test names.
INSTANTIATE_TEST_SUITE_P(
    Documents, RecognitionCorpus,
    ::testing::Values(CorpusDocument{"OursByNameWithUmlauts", "Buchungsbestätigung Müller.pdf", our_confirmation(),
                                     DocumentOrigin::Downloads, Classification::accept()},
                      CorpusDocument{"OursByPhone", "Reiseunterlagen.pdf", confirmation_by_phone(),
                                     DocumentOrigin::WatchedFolder, Classification::accept()},
                      CorpusDocument{"AnotherAgency", "Bestaetigung.pdf", foreign_confirmation(),
                                     DocumentOrigin::Downloads, Classification::refuse(SkippedReason::OtherAgency)},
                      CorpusDocument{"AnotherAgencyFromTheBookingProgram", "Bestaetigung.pdf", foreign_confirmation(),
                                     DocumentOrigin::MyjackTemp, Classification::accept()},
                      CorpusDocument{"Payroll", "Mai.pdf", payslip(), DocumentOrigin::Downloads,
                                     Classification::refuse(SkippedReason::Paperwork, DocumentKind::Payroll)},
                      CorpusDocument{"Bank", "Auszug.pdf", bank_statement(), DocumentOrigin::Downloads,
                                     Classification::refuse(SkippedReason::Paperwork, DocumentKind::Bank)},
                      CorpusDocument{"ListByFourOrderNumbers", "Abreisen.pdf", order_overview(),
                                     DocumentOrigin::MyjackTemp, Classification::refuse(SkippedReason::List)},
                      // Our own confirmation, but the name says list: its text is never read.
                      CorpusDocument{"ListByName", "OP-Liste Juni.pdf", our_confirmation(), DocumentOrigin::MyjackTemp,
                                     Classification::refuse(SkippedReason::List), false},
                      CorpusDocument{"ImageOnlyIsUnreadable", "Scan.pdf", test::make_pdf_without_text(),
                                     DocumentOrigin::Downloads, Classification::refuse(SkippedReason::Unreadable)},
                      CorpusDocument{"ImageOnlyUnderAnotherNameIsUnreadable", "Scan.pdf", test::make_pdf_without_text(),
                                     DocumentOrigin::MyjackTemp, Classification::refuse(SkippedReason::Unreadable)},
                      CorpusDocument{"ImageOnlyUnderADocumentNameIsLenient", "Voucher - Auftrag 100231.pdf",
                                     test::make_pdf_without_text(), DocumentOrigin::MyjackTemp,
                                     Classification::accept()},
                      CorpusDocument{"ADocumentNameOnlyCountsInTheBookingProgramsFolder",
                                     "Voucher - Auftrag 100231.pdf", test::make_pdf_without_text(),
                                     DocumentOrigin::Downloads, Classification::refuse(SkippedReason::Unreadable)}),
    [](const ::testing::TestParamInfo<CorpusDocument>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tessaro
