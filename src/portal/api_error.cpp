/*
 * Turns a failed portal request into an ApiError, and that into a sentence or the project-wide
 * Error. For a failed status, server_text_of takes the portal's own sentence from the body, and
 * error_from_status picks the kind and uses that sentence or a built-in German one. Nothing here
 * sends a request; the one thing kept between calls is the field table of the error body, built on
 * first use and then only read.
 */
#include "portal/api_error.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "runtime/unicode.hpp"

namespace tessaro {
namespace {

// The portal's name in these sentences is its host as written, whatever the
// API base of this run is.
std::string unauthorized_sentence() {
  return "Dieser Computer ist nicht mehr mit Ihrem Reisebüro verbunden. Bitte verbinden Sie ihn neu.";
}
std::string blocked_sentence() { return "Der Zugang Ihres Reisebüros ist derzeit gesperrt."; }
std::string busy_sentence() {
  return fmt::format("{} ist gerade ausgelastet. Wir versuchen es gleich noch einmal.", build::PORTAL_HOST);
}
std::string refused_sentence() { return fmt::format("{} hat die Anfrage abgelehnt.", build::PORTAL_HOST); }
std::string unreachable_sentence() {
  return fmt::format("{} ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal.", build::PORTAL_HOST);
}
std::string unexpected_sentence() {
  return fmt::format("{} hat unerwartet geantwortet. Bitte versuchen Sie es später noch einmal.", build::PORTAL_HOST);
}
std::string offline_sentence() {
  return fmt::format("Keine Verbindung zu {}. Bitte prüfen Sie die Internetverbindung.", build::PORTAL_HOST);
}

std::string text_or(const std::optional<std::string>& server_text, std::string built_in) {
  // A text of nothing but blanks counts as none, so a person is not shown an empty sentence.
  if (server_text && has_non_white_space(*server_text)) return *server_text;
  return built_in;
}

ErrorKind error_kind(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::Offline: return ErrorKind::Offline;
    case ApiErrorKind::Unauthorized: return ErrorKind::Unauthorized;
    case ApiErrorKind::Blocked: return ErrorKind::Blocked;
    case ApiErrorKind::Rejected: return ErrorKind::Rejected;
    case ApiErrorKind::Unavailable: return ErrorKind::Unavailable;
  }
  return ErrorKind::Offline;
}

}  // namespace

std::string api_error_message(const ApiError& error) {
  // Any message an Offline error carries is ignored.
  if (error.kind == ApiErrorKind::Offline) return offline_sentence();
  return error.message;
}

ApiError error_from_status(std::uint16_t status, const std::optional<std::string>& server_text) {
  if (status == 401) return {ApiErrorKind::Unauthorized, 0, text_or(server_text, unauthorized_sentence())};
  if (status == 403) return {ApiErrorKind::Blocked, 0, text_or(server_text, blocked_sentence())};
  // Must stand before the 4xx range below, which would make these two a final refusal although a
  // later attempt may succeed.
  if (status == 408 || status == 429) {
    return {ApiErrorKind::Unavailable, status, text_or(server_text, busy_sentence())};
  }
  if (status >= 400 && status <= 499) return {ApiErrorKind::Rejected, status, text_or(server_text, refused_sentence())};
  // Whatever is left lands here, not only 5xx: a 302, for instance, also becomes Unavailable with
  // its status kept.
  return {ApiErrorKind::Unavailable, status, text_or(server_text, unreachable_sentence())};
}

ApiError unexpected_answer_error(std::uint16_t status) {
  return {ApiErrorKind::Unavailable, status, unexpected_sentence()};
}

std::string_view api_error_kind_name(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::Offline: return "Offline";
    case ApiErrorKind::Unauthorized: return "Unauthorized";
    case ApiErrorKind::Blocked: return "Blocked";
    case ApiErrorKind::Rejected: return "Rejected";
    case ApiErrorKind::Unavailable: return "Unavailable";
  }
  return "Offline";
}

Error to_error(const ApiError& error) {
  // Status 0 adds nothing: a 404 reads "Rejected (HTTP 404)", while a 401 reads just
  // "Unauthorized", since error_from_status drops its number.
  std::string detail(api_error_kind_name(error.kind));
  if (error.status != 0) detail += fmt::format(" (HTTP {})", error.status);
  return Error{error_kind(error.kind), api_error_message(error), std::move(detail)};
}

const std::vector<JsonField<ErrorBody>>& JsonRecord<ErrorBody>::fields() {
  static const std::vector<JsonField<ErrorBody>> f = {
      // A missing key is none, but the array form must carry the one field.
      field("error", &ErrorBody::error, kInArray),
  };
  return f;
}

Result<ErrorBody> parse_error_body(std::string_view body) { return read_json<ErrorBody>(body); }

std::optional<std::string> server_text_of(std::string_view body) {
  auto parsed = parse_error_body(body);
  // The order matters, because each dereference needs the check before it. A body that is not the
  // expected JSON, such as an HTML page, gives none, and error_from_status then falls back to its
  // built-in sentence.
  if (!parsed || !parsed->error || !has_non_white_space(*parsed->error)) return std::nullopt;
  return std::move(parsed->error);
}

}  // namespace tessaro
