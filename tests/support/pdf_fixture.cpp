/*
 * Builds small PDF files in memory from lines of UTF-8 text. Page lines become content streams,
 * make_document wraps them in numbered objects, and assemble joins these, works out the
 * cross-reference offsets and pads the file to a requested size. Text is converted to Windows-1252
 * on the way, because the font object declares WinAnsiEncoding. An object's number is its position
 * in one vector plus one, so the order of adding must match the references written into the
 * objects.
 */
#include "support/pdf_fixture.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::test {
namespace {

// Windows-1252 positions 0x80-0x9F that hold characters (the rest of
// 0xA0-0xFF matches Latin-1).
struct WinAnsiExtra {
  char32_t code_point;
  unsigned char byte;
};
constexpr WinAnsiExtra kWinAnsiExtras[] = {
    {U'€', 0x80}, {U'‚', 0x82}, {U'ƒ', 0x83}, {U'„', 0x84}, {U'…', 0x85}, {U'†', 0x86}, {U'‡', 0x87},
    {U'ˆ', 0x88}, {U'‰', 0x89}, {U'Š', 0x8A}, {U'‹', 0x8B}, {U'Œ', 0x8C}, {U'Ž', 0x8E}, {U'‘', 0x91},
    {U'’', 0x92}, {U'“', 0x93}, {U'”', 0x94}, {U'•', 0x95}, {U'–', 0x96}, {U'—', 0x97}, {U'˜', 0x98},
    {U'™', 0x99}, {U'š', 0x9A}, {U'›', 0x9B}, {U'œ', 0x9C}, {U'ž', 0x9E}, {U'Ÿ', 0x9F},
};

// Decodes one code point at `i` and advances; U+FFFD for a broken sequence.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0) return U'\uFFFD';
  // The shift keeps the lead byte's payload bits: 5, 4 or 3. For € (E2 82 AC) extra is 2 and cp
  // goes 0x2, 0x82, 0x20AC.
  char32_t cp = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so the next call reads it as a new start.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// A PDF literal string: the WinAnsi bytes with (, ) and \ escaped.
std::string literal(const std::string& utf8) {
  std::string out = "(";
  for (char c : to_win_ansi(utf8)) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

std::string text_content(const PdfPage& lines) {
  if (lines.empty()) return {};
  // TL sets the step that T* moves down. Nothing wraps: the 35 lines of make_pdf_with_pages run
  // from y 780 to 780 - 34 * 14 = 304.
  std::string s = "BT\n/F1 11 Tf\n14 TL\n56 780 Td\n";
  for (const auto& line : lines) s += literal(line) + " Tj T*\n";
  s += "ET\n";
  return s;
}

// Assembles numbered objects into a file with a correct cross-reference
// table. Object 1 is the catalogue.
std::string assemble(const std::vector<std::string>& objects, const PdfLayout& layout) {
  const std::string lead(layout.lead, 'x');
  // The binary comment marks the file as binary for transfer tools.
  const std::string header = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

  // `start` is where the body begins in the finished file, lead and padding included, so offsets
  // count from the file's first byte.
  auto body_from = [&](std::size_t start) {
    std::string body;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      offsets.push_back(start + body.size());
      body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref_at = start + body.size();
    body += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char entry[24];
    for (std::size_t off : offsets) {
      // An entry has a fixed length of 20 bytes; the space before the line feed is part of it.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
      body += entry;
    }
    body += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref_at) + "\n%%EOF\n";
    return body;
  };

  auto padding_of = [](std::size_t length) {
    std::string padding;
    while (length > 0) {
      // Comment lines of at most 80 bytes; a lone byte left over is a line
      // feed on its own.
      const std::size_t line = length < 80 ? length : 80;
      // With a single byte left, line - 2 below would wrap around to a huge count.
      if (line == 1) {
        padding += '\n';
      } else {
        padding += '%';
        padding.append(line - 2, '.');
        padding += '\n';
      }
      length -= line;
    }
    return padding;
  };
  auto build = [&](std::size_t padding_length) {
    const std::string padding = padding_of(padding_length);
    return lead + header + padding + body_from(lead.size() + header.size() + padding.size());
  };

  std::string pdf = build(0);
  // The requested size is a minimum: a smaller one, zero included, leaves the file unpadded.
  if (layout.total_size <= pdf.size()) return pdf;
  // The offset after "startxref" grows by a digit now and then as the
  // padding grows, so settle the padding in two steps; a boundary case
  // that falls one byte short ends with a line feed after %%EOF.
  std::size_t padding = layout.total_size - pdf.size();
  for (int round = 0; round < 2 && pdf.size() != layout.total_size; ++round) {
    // Say the table starts at 950 unpadded. Padding of 100 moves it to 1050, one digit more, so
    // the file is a byte too long and 99 fits. Padding of 50 gives 1000, also a byte over, but 49
    // gives 999 and a file one byte short.
    if (round > 0) padding -= pdf.size() - layout.total_size;
    pdf = build(padding);
  }
  if (pdf.size() < layout.total_size) pdf.append(layout.total_size - pdf.size(), '\n');
  return pdf;
}

std::string stream(const std::string& content) {
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream";
}

std::string page_object(std::size_t contents_object) {
  return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
         std::to_string(contents_object) + " 0 R >>";
}

std::string make_document(const std::vector<std::string>& contents, const PdfLayout& layout) {
  // Slots 0 to 2 are reserved for catalogue, page tree and font, which page_object refers to as 2
  // and 3. Each page then adds itself and its stream: the third page is object 8, its contents 9.
  std::vector<std::string> objects(3);
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::size_t page_no = 4 + 2 * i;
    if (i > 0) kids += ' ';
    kids += std::to_string(page_no);
    kids += " 0 R";
    objects.push_back(page_object(page_no + 1));
    objects.push_back(stream(contents[i]));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  return assemble(objects, layout);
}

}  // namespace

std::string to_win_ansi(const std::string& utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = next_code_point(utf8, i);
    // Code points 0x80 to 0x9F are left out, since those bytes stand for other characters in
    // Windows-1252; they end as '?', like anything else without a match.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char byte = '?';
    for (const auto& e : kWinAnsiExtras) {
      if (e.code_point == cp) byte = static_cast<char>(e.byte);
    }
    out.push_back(byte);
  }
  return out;
}

std::string make_pdf(const std::vector<PdfPage>& pages, const PdfLayout& layout) {
  std::vector<std::string> contents;
  contents.reserve(pages.size());
  for (const auto& p : pages) contents.push_back(text_content(p));
  return make_document(contents, layout);
}

// The page only strokes a rectangle, 56 units in from each edge: 56 + 483 = 595 - 56 and 56 + 730
// = 842 - 56.
std::string make_pdf_without_text() { return make_document({"0.5 w\n56 56 483 730 re S\n"}, {}); }

std::string make_pdf_with_pages(int page_count) {
  std::vector<PdfPage> pages;
  for (int n = 1; n <= page_count; ++n) {
    const std::string no = std::to_string(n);
    PdfPage page = {
        "Reisebüro Sonnenschein GmbH – Buchungsbestätigung",
        "Vorgangsnummer 2026-" + std::to_string(4711 + n) + "    Seite " + no + " von " + std::to_string(page_count),
        "",
        "Reiseteilnehmer: Frau Jördis Müller-Weiß, Herr Björn Müller",
    };
    for (int day = 1; day <= 30; ++day) {
      // Page and day number make each of these lines unique in the document, as in "Leistung 2.7"
      // for day 7 on page 2.
      page.push_back("Tag " + std::to_string(day) + ": Transfer zum Hotel „Meerblick“, Frühstück, Ausflug nach " +
                     (day % 2 == 0 ? "Palma" : "Sóller") + " – Leistung " + no + "." + std::to_string(day));
    }
    page.push_back("Reisepreis gesamt: 2.480,00 € inkl. Steuern und Gebühren");
    pages.push_back(std::move(page));
  }
  return make_pdf(pages);
}

}  // namespace tessaro::test
