// Byte-level UTF-8 helpers that need no Unicode tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (the
// "maximal subpart" rule: one U+FFFD per invalid prefix).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The largest length <= limit at which `text` ends on a character boundary
// (never in the middle of a multi-byte sequence).
[[nodiscard]] std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit);

[[nodiscard]] bool is_ascii(std::string_view text);

// The value of a hexadecimal digit (either letter case); -1 for any other
// character.
[[nodiscard]] int hex_digit_value(char c);

// The first 12 characters of a key (a SHA-256 in hex), for log lines.
[[nodiscard]] std::string_view short_sha(std::string_view key);

}  // namespace tessaro

namespace tessaro {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// The code point at `i`, advancing `i` past it; an invalid sequence gives
// U+FFFD and is skipped as one unit.
char32_t next_code_point(std::string_view text, std::size_t& i);

// `text` without Unicode white space at either end (invalid UTF-8 is kept).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The first 12 characters of a key (a SHA-256 in hex), for log lines.
[[nodiscard]] std::string_view short_sha(std::string_view key);

}  // namespace tessaro
