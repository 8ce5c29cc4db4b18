/*
 * Decodes the text one code point at a time and appends its matching form, with last_space
 * carrying the white-space state from one step to the next.
 */
#include "runtime/match_text.hpp"

#include "runtime/text.hpp"
#include "runtime/unicode.hpp"

namespace tessaro {
namespace {

constexpr char32_t kSoftHyphen = 0x00AD;

}  // namespace

std::string normalize_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Starting as true drops leading white space.
  bool last_space = true;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8_at(text, i);
    i += cp.length;
    const char32_t c = cp.value;
    if (c < 0x80 && c != ' ' && !(c >= 0x09 && c <= 0x0D)) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      last_space = false;
      continue;
    }
    if (is_unicode_white_space(c)) {
      if (!last_space) out.push_back(' ');
      last_space = true;
      continue;
    }
    // last_space stays as it was, so spaces on both sides of a soft hyphen still merge into one.
    if (c == kSoftHyphen) continue;
    const LowerMapping lower = lower_full(c);
    for (std::size_t k = 0; k < lower.size; ++k) {
      // Looked up after lowering, so Ä also becomes "ae".
      switch (lower.chars[k]) {
        case U'ß': out += "ss"; break;
        case U'ä': out += "ae"; break;
        case U'ö': out += "oe"; break;
        case U'ü': out += "ue"; break;
        default: append_utf8(lower.chars[k], out);
      }
    }
    last_space = false;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tessaro
