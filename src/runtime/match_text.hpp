// The matching form of a text, shared by document recognition and the
// booking program's file-name rules.
#pragma once

#include <string>
#include <string_view>

namespace tessaro {

// Lower case (full mapping), umlauts and ß spelled out (ä "ae", ß "ss"),
// soft hyphens dropped, every white-space run one space, no space at either
// end. Any thread.
[[nodiscard]] std::string normalize_for_match(std::string_view text);

}  // namespace tessaro
