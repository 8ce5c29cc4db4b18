// Unicode case mapping and properties (ICU). Byte-level UTF-8 helpers that
// need no tables are in runtime/text.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

// Full lower-case mapping with the root locale, so no language's special
// rules apply: "ß" stays "ß", "İ" becomes "i̇" (i + U+0307). Invalid UTF-8
// becomes U+FFFD first.
[[nodiscard]] std::string to_lower_full(std::string_view utf8);

// Whether the text holds at least one character that is not Unicode white
// space (U+00A0, U+2003, U+3000 and the like count as white space). An
// invalid byte counts as a character.
[[nodiscard]] bool has_non_white_space(std::string_view utf8);

struct CodePoint {
  char32_t value;      // U+FFFD when the sequence is ill-formed
  std::size_t length;  // bytes taken, at least 1
  bool valid;
};

// The code point that begins at byte `pos` (< text.size()). An ill-formed
// sequence yields one invalid CodePoint per maximal subpart, the same rule
// as utf8_lossy, so walking a text and replacing invalid ones by U+FFFD gives
// utf8_lossy(text).
[[nodiscard]] CodePoint decode_utf8_at(std::string_view text, std::size_t pos);

// The full lower-case mapping of one character (one to three characters),
// root locale and no context: unlike to_lower_full on a text, a capital
// sigma always becomes "σ", since a character on its own has no word end.
struct LowerMapping {
  std::array<char32_t, 3> chars{};
  std::size_t size = 0;
};
[[nodiscard]] LowerMapping lower_full(char32_t c);

// Unicode Alphabetic property ("ä", "é", "ß", CJK ideographs; not digits,
// not combining marks such as U+0308).
[[nodiscard]] bool is_unicode_alphabetic(char32_t c);

// Unicode Alphabetic or Numeric (any Numeric_Type: "7", "²", "½", "Ⅻ").
[[nodiscard]] bool is_unicode_alphanumeric(char32_t c);

// Appends the UTF-8 form of `c`; U+FFFD for a surrogate or a value past
// U+10FFFF.
void append_utf8(char32_t c, std::string& out);

}  // namespace tessaro
