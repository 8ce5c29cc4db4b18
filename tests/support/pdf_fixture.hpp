// Test aid: small, valid PDFs made on the spot, byte for byte the same on
// every run. Text is set in the standard Helvetica with WinAnsiEncoding, so
// German letters (ä, ö, ü, ß), „quotes“, dashes and € survive the round
// trip through a PDF reader; a character WinAnsi lacks becomes "?".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tessaro::test {

// One page's lines of text, top to bottom, UTF-8.
using PdfPage = std::vector<std::string>;

// Where the PDF sits inside the file.
struct PdfLayout {
  // Bytes of junk ("x") before the "%PDF-" signature.
  std::size_t lead = 0;
  // Pads the file with comment lines after the header to exactly this many
  // bytes; 0, or a size below the unpadded one, pads nothing.
  std::size_t total_size = 0;
};

// An A4 PDF with one page per entry. A page without lines has no text at
// all (an empty content stream).
[[nodiscard]] std::string make_pdf(const std::vector<PdfPage>& pages, const PdfLayout& layout = {});

// One page that draws a frame but holds no text, like a scan without OCR.
[[nodiscard]] std::string make_pdf_without_text();

// `page_count` pages of business-letter-sized text, each page different
// ("Seite 3 von 20", a booking number, a few lines of an itinerary).
[[nodiscard]] std::string make_pdf_with_pages(int page_count);

// UTF-8 to WinAnsiEncoding (Windows-1252) bytes; "?" for what it cannot hold.
[[nodiscard]] std::string to_win_ansi(const std::string& utf8);

}  // namespace tessaro::test
