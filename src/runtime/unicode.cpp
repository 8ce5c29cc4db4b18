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
    u_strFromUTF8WithSub(dst, cap, len, utf8.data(), static_cast<int32_t>(utf8.size()), kReplacement, nullptr,
                         err);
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

}  // namespace tessaro
