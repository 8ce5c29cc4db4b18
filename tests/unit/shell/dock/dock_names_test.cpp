#include "shell/dock/dock_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaro {
namespace {

struct NormalizeCase {
  std::string text;
  std::string normal;
};

TEST(NormalizeDocumentName, DropsMarkupAndFoldsWhiteSpace) {
  const std::vector<NormalizeCase> cases = {
      {"<html><b>Rechnung</b></html>", "Rechnung"},
      {"  Rechnung \t", "Rechnung"},
      {"Reise  Plan", "Reise Plan"},
      {"Reise\xC2\xA0\xE2\x80\x83Plan", "Reise Plan"},  // no-break and em space are white space
      {"a > b", "a > b"},                               // a lone ">" stays
      {"Rechnung <b", "Rechnung"},                      // an unclosed "<" drops the rest
      {"Re<i>ch</i>nung", "Rechnung"},
      {"rechnung", "rechnung"},          // letter case stays
      {"Voucher \xFF", "Voucher \xFF"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_document_name(c.text), c.normal) << c.text;
}

struct SameCase {
  std::string file_name;
  bool same;
};

TEST(SameDocumentName, MatchesTheDescriptionFollowedByPdf) {
  const std::vector<SameCase> cases = {
      {"Rechnung.pdf", true},      {"Rechnung.pdf.pdf", true}, {"Rechnung.PDF", true}, {" Rechnung  .pdf", true},
      {"Rechnung.Pdf", false},      // only ".pdf" and ".PDF"
      {"Rechnung.PDF.pdf", false},  // the inner ending is cut in lower case only
      {"rechnung.pdf", false},     {"Rechnung", false},        {".pdf", false},        {"Rechnung 2.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_document_name("Rechnung", c.file_name), c.same) << c.file_name;
  EXPECT_TRUE(same_document_name("<b> Reise  Plan </b>", "Reise Plan.pdf"));
}

TEST(StripPdfSuffix, CutsEveryTrailingPdf) {
  EXPECT_EQ(strip_pdf_suffix("Rechnung.pdf.PDF"), "Rechnung");
  EXPECT_EQ(strip_pdf_suffix("Rechnung .pdf"), "Rechnung");
  EXPECT_EQ(strip_pdf_suffix("  Voucher.pdf  "), "Voucher");
  EXPECT_EQ(strip_pdf_suffix("Voucher.Pdf"), "Voucher.Pdf");
  EXPECT_EQ(strip_pdf_suffix(".pdf"), "");
}

BookingFile file_named(std::string name, std::optional<std::string> source) {
  BookingFile f;
  f.id = "f";
  f.file_name = std::move(name);
  f.source = std::move(source);
  return f;
}

TEST(BookingHasDocumentNamed, MatchesBySourcePathElseByFileName) {
  EXPECT_TRUE(booking_has_document_named("Rechnung", {file_named("Rechnung.pdf", std::nullopt)}));
  // A path from the booking program's Windows side.
  EXPECT_TRUE(booking_has_document_named("Rechnung", {file_named("x.pdf", "C:\\Temp\\myjack\\Rechnung.pdf")}));
  EXPECT_TRUE(booking_has_document_named("Rechnung", {file_named("x.pdf", "/tmp/myjack/Rechnung.pdf")}));
  // The source's name wins over the shown name.
  EXPECT_FALSE(booking_has_document_named("Rechnung", {file_named("Rechnung.pdf", "/tmp/Voucher.pdf")}));
  EXPECT_FALSE(booking_has_document_named("Rechnung", {}));
}

}  // namespace
}  // namespace tessaro
