// What the portal client reads from the network: every answer body, the
// error body and the version text of a status answer; and the one piece of
// the multipart upload body that outside text reaches, the file name, which
// must never end its quoted value or its header line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "portal/answers.hpp"
#include "portal/api_error.hpp"
#include "portal/documents.hpp"
#include "portal/heartbeat.hpp"
#include "portal/pairing.hpp"

namespace {

// The quoted file name: no CR or LF, and every '"' and '\' escaped.
bool stays_quoted(std::string_view quoted) {
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '\r' || c == '\n') return false;
    if (c == '\\') {
      if (i + 1 == quoted.size() || (quoted[i + 1] != '"' && quoted[i + 1] != '\\')) return false;
      ++i;
      continue;
    }
    if (c == '"') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)tessaro::parse_document_response(body);
  (void)tessaro::parse_booking_opened(body);
  (void)tessaro::parse_booking_closed(body);
  (void)tessaro::parse_trip_response(body);
  (void)tessaro::parse_status_response(body);
  (void)tessaro::parse_pair_response(body);
  (void)tessaro::parse_error_body(body);
  (void)tessaro::server_text_of(body);
  if (auto version = tessaro::parse_version(body)) FUZZ_CHECK(!version->empty());
  (void)tessaro::normalize_pairing_code(body);

  FUZZ_CHECK(stays_quoted(tessaro::multipart_file_name(body)));
  const std::string boundary(67, 'b');
  tessaro::DocumentUpload upload;
  upload.file_name = std::string(body);
  const std::string whole = tessaro::document_upload_body(upload, body, boundary);
  FUZZ_CHECK(whole.ends_with("--" + boundary + "--\r\n"));
  return 0;
}
