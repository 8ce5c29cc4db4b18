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

}  // namespace tessaro
