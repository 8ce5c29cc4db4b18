#pragma once

#include <string>

namespace tessaro {

// A new random UUID version 4, hyphenated lower-case text.
[[nodiscard]] std::string new_uuid_v4();

}  // namespace tessaro
