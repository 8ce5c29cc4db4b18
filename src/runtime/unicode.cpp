#include "runtime/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "runtime/text.hpp"

namespace tessaro {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Runs an ICU conversion into a buffer, growing it once when ICU reports the
// length it needs.
template <class Char, class Fn>
bool convert(std::vector<Char>& out, Fn&& fn) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    fn(out.data(), static_cast<int32_t>(out.size()), &len, &err);
    // A result that fills the buffer exactly lacks only the terminating NUL,
    // which we never use.
    if (U_SUCCESS(err)) {
      out.resize(static_cast<std::size_t>(len));
      return true;
    }
    if (err != U_BUFFER_OVERFLOW_ERROR) return false;
    out.resize(static_cast<std::size_t>(len) + 1);
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
  // Pure ASCII lower-cases the same under every rule; most texts the
  // program compares are, and they need no trip through UTF-16.
  if (is_ascii(utf8)) return ascii_lower(utf8);
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX) / 4) return ascii_lower(utf8);

  std::vector<UChar> wide(utf8.size() + 1);
  const bool ok_in = convert(wide, [&](UChar* dst, int32_t cap, int32_t* len, UErrorCode* err) {
    u_strFromUTF8WithSub(dst, cap, len, utf8.data(), static_cast<int32_t>(utf8.size()), kReplacement, nullptr, err);
  });
  std::vector<UChar> lower(wide.size() + 1);
  // "" is ICU's root locale; a null pointer would mean the process's default
  // locale, which would make the result depend on the user's language.
  const bool ok_lower = ok_in && convert(lower, [&](UChar* dst, int32_t cap, int32_t* len, UErrorCode* err) {
                          *len = u_strToLower(dst, cap, wide.data(), static_cast<int32_t>(wide.size()), "", err);
                        });
  std::vector<char> out(lower.size() * 3 + 1);
  const bool ok_out = ok_lower && convert(out, [&](char* dst, int32_t cap, int32_t* len, UErrorCode* err) {
                        u_strToUTF8(dst, cap, len, lower.data(), static_cast<int32_t>(lower.size()), err);
                      });
  // ICU fails here only when it cannot allocate; a text lower-cased by ASCII
  // rules still matches every keyword that is itself ASCII.
  if (!ok_out) return ascii_lower(utf8);
  return std::string(out.data(), out.size());
}

bool has_non_white_space(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const CodePoint cp = decode_utf8_at(utf8, i);
    if (!cp.valid || !u_isUWhiteSpace(static_cast<UChar32>(cp.value))) return true;
    i += cp.length;
  }
  return false;
}

CodePoint decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT works on int32_t offsets; a window from `pos` is enough, since a
  // sequence is at most four bytes long.
  const auto window = static_cast<int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s + pos, i, window, c);
  if (c < 0) return {static_cast<char32_t>(kReplacement), static_cast<std::size_t>(i), false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

LowerMapping lower_full(char32_t c) {
  LowerMapping m;
  if (c < 0x80) {
    m.chars[0] = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    m.size = 1;
    return m;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  UChar src[2];
  int32_t src_len = 0;
  UBool bad = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), bad);
  // Three characters of at most two units each; the root locale for the
  // same reason as in to_lower_full.
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &err);
  if (U_FAILURE(err) || bad) {
    m.chars[0] = c;
    m.size = 1;
    return m;
  }
  for (int32_t i = 0; i < dst_len && m.size < m.chars.size();) {
    UChar32 out = 0;
    U16_NEXT(dst, i, dst_len, out);
    m.chars[m.size++] = static_cast<char32_t>(out);
  }
  return m;
}

bool is_unicode_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

bool is_unicode_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_isUAlphabetic(u) != 0 || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void append_utf8(char32_t c, std::string& out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace tessaro
