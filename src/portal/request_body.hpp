// Bodies of requests that the program assembles key by key (pairing, test
// booking, trip e-mail, booking opening, diagnostics report): compact JSON,
// the keys of every object in ascending byte order, nested ones included.
// nlohmann::json keeps its members in a std::map, whose std::string keys
// compare as unsigned bytes, so a value built with it is already in that
// order. A body written from a declared record keeps the record's own order
// instead (write_json_compact).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_reader.hpp"

namespace tessaro {

using RequestBody = nlohmann::json;

// Compact text; invalid UTF-8 in a string is replaced by U+FFFD.
[[nodiscard]] std::string request_body_text(const RequestBody& body);

// A record written in declaration order (to_json_value), re-sorted for a
// place inside an assembled body.
[[nodiscard]] RequestBody sorted_json(const OrderedJson& value);

}  // namespace tessaro
