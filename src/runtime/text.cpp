/*
 * Validates, repairs, walks and trims UTF-8 held as raw bytes. valid_sequence() judges one
 * position and reports either the length of a good character or the number of bad bytes; one of
 * the two is at least 1, so the loops built on it always move forward. decode() trusts that
 * verdict and checks nothing itself.
 */
#include "runtime/text.hpp"

namespace tessaro {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad_len` set to the
// number of bytes forming the invalid maximal subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte alone. E0 and F0 raise the lower one to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The text ends inside a character: E2 82 at the end gives 2, so both bytes are replaced as
      // one unit.
      bad_len = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, since it may start a character: E2 41 gives 1, and 41
      // is then read as "A".
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // The replacement takes three bytes, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit) {
  // Also keeps text[cut] below within bounds. For the bytes 61 C3 A9 and limit 2, the cut lands on
  // A9 and moves back to 1.
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  // A continuation byte at `cut` means a character straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace tessaro

namespace tessaro {
namespace {

// Decodes the valid sequence at `i` (length n from valid_sequence).
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // The masks strip the marker bits: C3 A9 gives 0x03 << 6 | 0x29, which is U+00E9.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

}  // namespace

// `i` must be below text.size(), because the byte there is read without a check.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  std::size_t bad = 0;
  const std::size_t n = valid_sequence(text, i, bad);
  if (n == 0) {
    i += bad;
    return 0xFFFD;
  }
  const char32_t c = decode(text, i, n);
  i += n;
  return c;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One forward pass: " a b " sets start to 1 and end finally to 4, giving "a b". The result points
// into `text` and is valid only as long as its bytes are.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // end of the last non-white-space character
  bool any = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t n = valid_sequence(text, i, bad);
    const bool white = n > 0 && is_unicode_white_space(decode(text, i, n));
    // Invalid bytes count as not white, so they survive at either end.
    if (n == 0) n = bad;
    if (!white) {
      if (!any) start = i;
      any = true;
      end = i + n;
    }
    i += n;
  }
  return any ? text.substr(start, end - start) : std::string_view{};
}

// A shorter key comes back whole; the view borrows from `key`.
std::string_view short_sha(std::string_view key) { return key.substr(0, 12); }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessaro
