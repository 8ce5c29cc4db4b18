// The document upload, POST /documents: one PDF as a multipart/form-data
// body with its key, name, origin and time (and, inside a trip transfer, the
// transfer's identifier). Also how the trip transfer reads a failed request.
//
//   DocumentUpload upload{.path = outbox_file, .sha256 = key, .file_name = "Rechnung.pdf",
//                         .source = "downloads", .detected_at = "2026-03-01T09:15:00Z"};
//   ApiResult<DocumentResponse> answer = upload_document(client, token, upload);
//
// The caller holds the upload permit while an upload runs. An upload makes
// exactly one attempt and changes no state of the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "portal/answers.hpp"
#include "portal/api.hpp"
#include "portal/api_error.hpp"

namespace tessaro {

class Core;

// What one upload sends; upload_document only reads it.
struct DocumentUpload {
  std::filesystem::path path;                 // the outbox copy, or the booking copy of a trip transfer
  std::string sha256;                         // lower-case hexadecimal
  std::string file_name;                      // "fileName"; also the file part's file name
  std::string source;                         // a DocumentOrigin name: "downloads", "manual", ...
  std::string detected_at;                    // "detectedAt", RFC 3339
  std::optional<std::string> window_auftrag;  // "windowAuftrag": sent when present, also when empty
  std::optional<std::string> booking;         // the open trip transfer's id
};

// ---- the multipart body; pure, any thread ----

// Four random 64-bit numbers as 16 lower-case hexadecimal digits each,
// joined by hyphens: 67 characters, new for every call.
[[nodiscard]] std::string new_multipart_boundary();

// "multipart/form-data; boundary={boundary}".
[[nodiscard]] std::string multipart_content_type(std::string_view boundary);

// The file name as it stands between the double quotes of the file part's
// Content-Disposition: '"' and '\' get a backslash before them, CR and LF
// become a blank each, so no name can end the quoted value or the header.
// Every other byte (UTF-8 included) is kept.
[[nodiscard]] std::string multipart_file_name(std::string_view name);

// The whole body: the parts "file" (Content-Type "application/pdf"),
// "sha256", "fileName", "source", "detectedAt", then "windowAuftrag" and
// "booking" when present, each "--{boundary}\r\n{headers}\r\n\r\n{content}\r\n",
// closed by "--{boundary}--\r\n".
[[nodiscard]] std::string document_upload_body(const DocumentUpload& upload, std::string_view file_bytes,
                                               std::string_view boundary);

// ---- the request ----

// The error of a document file that could not be read: Rejected, status 0,
// "Die Datei konnte nicht gelesen werden ({system_text})." Status 0 is
// never a portal's answer, so callers can tell it from a refusal.
[[nodiscard]] ApiError unreadable_file_error(std::string_view system_text);
[[nodiscard]] bool is_unreadable_file_error(const ApiError& error);

// Reads the whole file at `upload.path`, then POST "/documents" with the
// token and the body above; Content-Length is the body's exact length (the
// whole body is in memory). A file that cannot be read sends nothing and
// gives unreadable_file_error. A 2xx answer that is no DocumentResponse is
// Unavailable; every other failure is send_and_read's own.
// Blocks for the file read and the request: the upload worker's thread or
// the trip transfer's task, never the main thread; no lock of the core held.
// `boundary` is for tests; the default is a new one for each upload.
[[nodiscard]] ApiResult<DocumentResponse> upload_document(const ApiClient& client, std::string_view token,
                                                          const DocumentUpload& upload,
                                                          const std::string& boundary = new_multipart_boundary());

// ---- failures of a trip transfer ----

// How the trip transfer treats a failed request of its own (the uploads
// into it included).
struct BookingFailure {
  enum class Kind {
    RetryLater,     // keep the trip, try again later; show `sentence`
    Refused,        // the portal refused the trip for good; show `sentence`
    TokenRejected,  // the pairing is gone: hand over to token_rejected
  };
  Kind kind = Kind::RetryLater;
  std::string sentence;  // German; empty for TokenRejected

  bool operator==(const BookingFailure&) const = default;
};

// The decision alone: Offline → RetryLater with the no-connection sentence;
// Unauthorized → TokenRejected; Rejected 404 or 422 → Refused with the
// error's sentence; anything else (Blocked, any other Rejected, an unreadable
// file's status 0, Unavailable) → RetryLater with its sentence. Any thread.
[[nodiscard]] BookingFailure booking_failure_of(const ApiError& error);

// booking_failure_of, and the online flag set from what the error says
// about the portal: offline for Offline, unchanged for Unauthorized, online
// otherwise (set_online publishes a change). Any thread but the main thread,
// no lock of the core held.
[[nodiscard]] BookingFailure classify_booking_error(Core& core, const ApiError& error);

}  // namespace tessaro
