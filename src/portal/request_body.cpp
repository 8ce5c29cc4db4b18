/*
 * Writes assembled bodies as text and re-sorts ordered records.
 */
#include "portal/request_body.hpp"

namespace tessaro {

std::string request_body_text(const RequestBody& body) {
  // The default error handler would throw on invalid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

RequestBody sorted_json(const OrderedJson& value) { return RequestBody(value); }

}  // namespace tessaro
