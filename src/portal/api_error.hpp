// How a request to the portal failed: the error kind a caller acts on, the
// HTTP status, and the German sentence a person sees. Also the reading of the
// portal's error body and the mapping of a failed status onto a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "runtime/result.hpp"

namespace tessaro {

enum class ApiErrorKind {
  Offline,       // not reached, or the answer not received: try again later
  Unauthorized,  // the portal no longer accepts the device token
  Blocked,       // the agency's access is blocked
  Rejected,      // this one request is refused for good
  Unavailable,   // the portal is busy or down, or answered what we cannot read
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Offline;
  // Meaningful for Rejected and Unavailable only; 0 otherwise (and for a
  // Rejected error a caller builds itself, e.g. for an unreadable upload).
  std::uint16_t status = 0;
  // German, for a person. Offline carries none: api_error_message words it.
  std::string message;

  [[nodiscard]] static ApiError offline() { return {}; }
};

// The outcome of one request: the answer record or an ApiError.
template <class T>
using ApiResult = Result<T, ApiError>;

// The sentence to show or log: for Offline the fixed no-connection sentence,
// for every other kind the error's message.
[[nodiscard]] std::string api_error_message(const ApiError& error);

// The ApiError of a status outside 200..299. `server_text` replaces the
// built-in sentence when it holds a character that is not Unicode white
// space, and is then kept exactly as sent.
[[nodiscard]] ApiError error_from_status(std::uint16_t status, const std::optional<std::string>& server_text);

// A 2xx answer that the expected record's reader refused. The portal's own
// text is never used here.
[[nodiscard]] ApiError unexpected_answer_error(std::uint16_t status);

// The project-wide Error of an ApiError, for layers that speak Result<T>:
// the same kind, api_error_message as the sentence, the status in the detail.
[[nodiscard]] Error to_error(const ApiError& error);

[[nodiscard]] std::string_view api_error_kind_name(ApiErrorKind kind);  // "Offline", ...

// What the portal may send with a failed answer.
struct ErrorBody {
  std::optional<std::string> error;  // a missing key or null: none
};

template <>
struct JsonRecord<ErrorBody> {
  static constexpr std::string_view name = "struct ErrorBody";
  static const std::vector<JsonField<ErrorBody>>& fields();
};

[[nodiscard]] Result<ErrorBody> parse_error_body(std::string_view body);

// The server text of a failed answer's body: its `error` when the body reads
// as an ErrorBody and the text holds a visible character; none otherwise.
[[nodiscard]] std::optional<std::string> server_text_of(std::string_view body);

}  // namespace tessaro
