// Unicode case mapping and properties (ICU). Byte-level UTF-8 helpers that
// need no tables are in runtime/text.hpp.
#pragma once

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

}  // namespace tessaro
