// A stand-in for the agency portal on the loopback interface, for development
// and for tests. It answers every request of the program's portal client
// below "/api/tessaro/v1" (and the update manifest "/tessaro/latest.json"),
// keeps a small portal-side state (the pairing, the trips, open transfers)
// and records every request it receives. Tests replace single answers with
// canned ones (Override), which also lets them cut a body or stall the head.
//
// How the stand-in decides, so that tests can rely on it:
// - POST /pair accepts only the current code in the form the client sends it
//   ("ABCD-EFGH"); a pairing issues a new token and the previous one stops
//   working. Every other request of the API needs "Authorization: Bearer
//   <that token>", else 401 with an error body. POST /unpair drops the token.
// - A document's order number is its `windowAuftrag` part when given, else
//   the first run of 5 to 12 digits in its file name. Documents with the same
//   order number share a trip: the first answers "created", a new file name
//   "attached", a file name the trip already has "updated". A document
//   without an order number gets a trip of its own. A SHA-256 seen before
//   answers "duplicate" with the trip it went to.
// - With a `booking` part the document is kept with that open transfer
//   ("held"); closing the transfer files all of them into one trip (by the
//   first order number among them, else a new trip) and answers one result
//   per held file.
// - Refusals carry {"error": "<German sentence>"}; malformed bodies get 400,
//   unknown transfers and trips 404, a wrong code or address 422.
//
// Link `tessaro_dev_portal` and include "dev-portal/dev_portal.hpp".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::dev {

inline constexpr std::string_view kApiPrefix = "/api/tessaro/v1";

struct RecordedRequest {
  std::string method;                               // "GET", "POST", "DELETE"
  std::string path;                                 // below the host, e.g. "/api/tessaro/v1/status"
  std::string body;                                 // raw bytes as received, multipart bodies included
  std::multimap<std::string, std::string> headers;  // names as the client wrote them

  // Header names are compared without regard to case, as HTTP wants.
  [[nodiscard]] std::string header(const std::string& name) const;  // "" when absent
  [[nodiscard]] bool has_header(const std::string& name) const;
};

// A canned answer for one method and path; it takes precedence over the
// built-in behaviour, authorisation included, and the request is recorded
// like any other.
struct Override {
  int status = 200;
  std::string body;  // sent as is
  std::string content_type = "application/json";
  int delay_ms = 0;       // wait this long before the head
  bool cut_body = false;  // announce the body's length, send part of it, close the connection
  int times = -1;         // how many requests it answers; -1: until cleared; 0 removes it
};

struct DevPortalOptions {
  // Empty: 8 random characters of the pairing alphabet. Otherwise 8 such
  // characters, hyphens and letter case free ("k7px-m3qd" is K7PX-M3QD).
  std::string pairing_code;
  // Empty: the portal-side state lives in memory only. Otherwise it is read
  // from this file at construction (when the file exists) and written back
  // after every change, so a restarted portal still knows the device.
  std::string state_file;
  // One line per answered request. Called on a server thread; it must not
  // call back into the portal.
  std::function<void(const std::string& line)> log;
};

class DevPortal;

// Every upload (POST /documents) from now on fails as the client sees a
// body cut short: a 200 head, part of an answer, the connection closed.
// For probing the client's retry schedule against a portal that breaks in
// the middle of an answer.
void cut_document_uploads(DevPortal& portal);

// 127.0.0.0/8, ::1 and "localhost": the only hosts the stand-in binds to.
[[nodiscard]] bool is_loopback_host(const std::string& host);

// start() and stop() are called from one thread (the owner's); every other
// member may be called from any thread while requests are served.
class DevPortal {
 public:
  // Throws std::invalid_argument for a pairing code that is not 8 characters
  // of the alphabet, std::runtime_error for a state file that cannot be read.
  explicit DevPortal(DevPortalOptions options = {});
  ~DevPortal();  // stops and joins
  DevPortal(const DevPortal&) = delete;
  DevPortal& operator=(const DevPortal&) = delete;

  // Binds and serves on a thread of its own; returns the bound port (port 0:
  // any free one). Throws std::runtime_error when the port cannot be bound
  // or the host is not a loopback address. After stop() it may be started
  // again, with the state kept, like a portal coming back.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  // Ends the serving; a request waiting in a delay override is answered at once.
  void stop();

  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] int port() const;
  [[nodiscard]] std::string pairing_code() const;  // "ABCD-EFGH", as the client sends it

  // `path` is below the host, e.g. "/api/tessaro/v1/status". A second
  // override for the same method and path replaces the first.
  void set_override(const std::string& method, const std::string& path, Override o);
  void clear_overrides();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;  // every request, in arrival order
  [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  void clear_requests();

  // Portal-side state for tests.
  [[nodiscard]] std::string issued_token() const;  // "" before a pairing and after /unpair
  void set_status_answer(nlohmann::json status);   // replaces the body of GET /status
  [[nodiscard]] nlohmann::json trips() const;      // array of Trip records, oldest first
  // The body of GET /tessaro/latest.json; none: 404.
  void set_update_manifest(std::optional<std::string> body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::dev
