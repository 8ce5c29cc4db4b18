/*
 * Uploads one PDF as a multipart form and sorts the failures of booking requests. upload_document
 * reads the whole file into memory, wraps it with its text fields in one body and sends that; the
 * same boundary must go into the body and the content type. A file that cannot be read never
 * reaches the network and comes back as a Rejected error with status 0. classify_booking_error
 * decides what a failure means for a booking and also updates the core's online flag.
 */
#include "portal/documents.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include "core/core.hpp"
#include "core/session.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Leaves the header line open after the name, so that the file part can add its filename; the
// caller must write the line end.
void append_part_head(std::string& out, std::string_view boundary, std::string_view name) {
  out += "--";
  out += boundary;
  out += kCrLf;
  out += "Content-Disposition: form-data; name=\"";
  out += name;
  out += '"';
}

void append_text_part(std::string& out, std::string_view boundary, std::string_view name, std::string_view content) {
  append_part_head(out, boundary, name);
  out += kCrLf;
  // The first line end closes the header; this second one makes the blank line that separates
  // headers from content.
  out += kCrLf;
  out += content;
  out += kCrLf;
}

std::string system_text(int err) { return std::generic_category().message(err); }

// The whole file, through one descriptor. A folder opens but does not read
// (EISDIR), so it ends here like any other unreadable file.
Result<std::string> read_document(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::io(system_text(errno));
  std::string bytes;
  struct stat st {};
  // The size is only a hint for the reservation: reading goes on to the end of the file, so a
  // wrong or missing size costs at most some reallocation.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> chunk{};
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io(system_text(errno));
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::string new_multipart_boundary() {
  std::array<std::uint64_t, 4> numbers{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(numbers.data()), static_cast<int>(sizeof numbers)) != 1) {
    std::random_device rd;
    for (auto& n : numbers) n = (std::uint64_t{rd()} << 32) | rd();
  }
  // Four groups of 16 hex digits and three hyphens make 67 characters, within the 70 a multipart
  // boundary may have. With 256 random bits a match inside the file's bytes is practically
  // impossible, so the body is not searched for one.
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", numbers[0], numbers[1], numbers[2], numbers[3]);
}

std::string multipart_content_type(std::string_view boundary) {
  return fmt::format("multipart/form-data; boundary={}", boundary);
}

std::string multipart_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      // A line break in the name would end the header line early; CR LF becomes two spaces.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string document_upload_body(const DocumentUpload& upload, std::string_view file_bytes, std::string_view boundary) {
  std::string out;
  out.reserve(file_bytes.size() + 1024);

  append_part_head(out, boundary, "file");
  out += "; filename=\"";
  out += multipart_file_name(upload.file_name);
  out += '"';
  out += kCrLf;
  out += "Content-Type: application/pdf";
  out += kCrLf;
  out += kCrLf;
  out += file_bytes;
  out += kCrLf;

  append_text_part(out, boundary, "sha256", upload.sha256);
  // Unescaped, unlike the filename above: this is the content of a part, not a quoted header
  // value.
  append_text_part(out, boundary, "fileName", upload.file_name);
  append_text_part(out, boundary, "source", upload.source);
  append_text_part(out, boundary, "detectedAt", upload.detected_at);
  if (upload.window_auftrag) append_text_part(out, boundary, "windowAuftrag", *upload.window_auftrag);
  if (upload.booking) append_text_part(out, boundary, "booking", *upload.booking);

  out += "--";
  out += boundary;
  out += "--";
  out += kCrLf;
  return out;
}

ApiError unreadable_file_error(std::string_view system_text) {
  return ApiError{ApiErrorKind::Rejected, 0, fmt::format("Die Datei konnte nicht gelesen werden ({}).", system_text)};
}

bool is_unreadable_file_error(const ApiError& error) {
  // error_from_status gives Rejected only with 400 to 499, so status 0 tells an unreadable file
  // from a refusal by the portal.
  return error.kind == ApiErrorKind::Rejected && error.status == 0;
}

ApiResult<DocumentResponse> upload_document(const ApiClient& client, std::string_view token,
                                            const DocumentUpload& upload, const std::string& boundary) {
  Result<std::string> bytes = read_document(upload.path);
  if (!bytes) return unreadable_file_error(bytes.error().detail);

  ApiRequest request = api_request(client, HttpMethod::Post, "/documents", token);
  // libcurl declares the length of a body handed over whole, so the
  // Content-Length that goes out is exactly this body's size.
  request.set_body(document_upload_body(upload, *bytes, boundary), multipart_content_type(boundary));
  return send_and_read<DocumentResponse>(request, parse_document_response);
}

BookingFailure booking_failure_of(const ApiError& error) {
  using Kind = BookingFailure::Kind;
  switch (error.kind) {
    case ApiErrorKind::Offline: return {Kind::RetryLater, api_error_message(error)};
    case ApiErrorKind::Unauthorized: return {Kind::TokenRejected, {}};
    case ApiErrorKind::Rejected:
      // Only these two count as refused; another rejection, such as a 400, leaves the switch and
      // becomes RetryLater.
      if (error.status == 404 || error.status == 422) return {Kind::Refused, error.message};
      break;
    case ApiErrorKind::Blocked:
    case ApiErrorKind::Unavailable: break;
  }
  return {Kind::RetryLater, api_error_message(error)};
}

BookingFailure classify_booking_error(Core& core, const ApiError& error) {
  BookingFailure failure = booking_failure_of(error);
  // After a 401 the transfer hands over to token_rejected; the flag is left
  // to the requests of the next pairing.
  if (error.kind == ApiErrorKind::Offline) {
    set_online(core, false);
  } else if (error.kind != ApiErrorKind::Unauthorized) {
    // An answer, even a 403 or 503, shows that the portal was reached.
    set_online(core, true);
  }
  return failure;
}

}  // namespace tessaro
