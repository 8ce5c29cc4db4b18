/*
 * Runs an HTTP server on a loopback address that plays the agency portal for the client program
 * and its tests. A request is copied into a record and then gets either a canned override or an
 * answer computed from one in-memory state, which goes to the state file, if one is configured,
 * when a request changes it. serve() does this under one mutex and hands over to answer(), which
 * tries the update files, the manifest and then the API routes. Pairing has to come first, because
 * the other API routes demand the token it issues. A second mutex and a condition variable let
 * stop() cut a delayed override short before it joins the serving thread.
 */
#include "dev_portal.hpp"
#include "update_files.hpp"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef TESSARO_DEV_PORTAL_LATEST_VERSION
// Used when the build defines no version of its own; it goes out as latestVersion in the status
// answer.
#define TESSARO_DEV_PORTAL_LATEST_VERSION "0.0.0"
#endif

namespace tessaro::dev {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Capitals and digits without I, O, 0 and 1. normalise_code() relies on there being no small
// letters, and the access codes of trips are drawn from the same set.
constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kHexDigits = "0123456789abcdef";
// Told to the client as maxFileBytes in the status answer: 32 * 1024 * 1024 = 33554432 bytes.
constexpr std::uint64_t kMaxFileBytes = 32ULL * 1024 * 1024;
constexpr const char* kAgencyName = "Reisebüro Sonnenschein";

// The sentences from here to kNoUpdate go out word for word as the "error" member of an answer,
// see error_answer().
constexpr const char* kNotSignedIn = "Dieses Gerät ist beim Portal nicht angemeldet. Bitte verbinden Sie es neu.";
constexpr const char* kWrongCode =
    "Dieser Code ist ungültig oder abgelaufen. Bitte erzeugen Sie im Portal einen neuen Code.";
constexpr const char* kIncomplete = "Die Anfrage ist unvollständig.";
constexpr const char* kUnknownRequest = "Diese Anfrage kennt das Portal nicht.";
constexpr const char* kNoTransfer = "Diese Übertragung ist nicht mehr offen.";
constexpr const char* kEmptyTransfer = "Die Übertragung enthält keine Dokumente.";
constexpr const char* kNoTrip = "Diese Reise wurde nicht gefunden.";
constexpr const char* kBadEmail = "Diese E-Mail-Adresse sieht nicht richtig aus.";
constexpr const char* kNoUpdate = "Kein Update verfügbar.";

// Where a multipart request's own Content-Type waits while httplib reads its
// body raw (see the pre-routing handler).
constexpr const char* kStashedContentType = "X-Dev-Portal-Form-Content-Type";

// ---- small text helpers ----

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// A plain range check, because std::isdigit is undefined for negative values, and the UTF-8 bytes
// of an umlaut in a file name are negative where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only. The sizes must be compared first: this form of std::equal reads as many characters
// from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs only, not line breaks. The result points into the argument's text, so
// that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decides what the "{}" of a route in answer_api() accepts: 1 to 64 ASCII letters, digits, dashes
// or underscores. An empty path segment therefore never counts as an id.
bool is_valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// Draws each character independently, so repeats are possible; callers that need a unique text
// loop until they get one. `alphabet` must not be empty, or the upper bound of the distribution
// would wrap around.
std::string random_text(std::string_view alphabet, std::size_t length) {
  // One engine serves all portals in the process, hence a mutex of its own. Callers may hold an
  // Impl's mutex here; nothing else is locked while this one is held, so the two cannot deadlock.
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::lock_guard lock(mutex);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(engine)];
  return out;
}

// The 8 characters of a pairing code, or none when `text` is not one.
std::optional<std::string> normalise_code(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Upper-casing has to come before the look-up, as the alphabet holds capitals only:
    // "abcd-efgh" becomes "ABCDEFGH".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kPairingAlphabet.find(c) != std::string_view::npos) {
      out += c;
    } else if (c != '-' && c != ' ') {
      // A character outside the alphabet rejects the whole text instead of being skipped, so a 0
      // typed for another character gives no code.
      return std::nullopt;
    }
  }
  // Dashes and spaces were dropped wherever they stood, so only the count of real characters
  // matters: "AB CD-EFGH" passes, "ABCD-EFG" does not.
  if (out.size() != 8) return std::nullopt;
  return out;
}

// The first run of 5 to 12 ASCII digits: an order number as the booking
// program puts it into its file names ("Rechnung - Auftrag 123456.pdf").
std::string order_number_in(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    if (!is_digit(name[i])) {
      ++i;
      continue;
    }
    // The whole run is measured before its length is judged. A run that is too short or too long
    // is skipped entirely, never cut to fit: "2024-123456" gives "123456", and 13 digits in a row
    // give nothing.
    std::size_t end = i;
    while (end < name.size() && is_digit(name[end])) ++end;
    if (end - i >= 5 && end - i <= 12) return std::string(name.substr(i, end - i));
    i = end;
  }
  // Empty means no order number; callers test for that before they use the orders map.
  return {};
}

// File names come from the client as bytes; a dump must not throw on them.
std::string dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// Parses with exceptions switched off, so broken JSON comes back as a discarded value. Arrays and
// bare values are refused too, which lets callers use find() and member() on the result without a
// further check.
std::optional<Json> parse_object(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A member of an object, or a null value when it is missing (operator[] of
// a const json must not be asked for a missing key).
const Json& member(const Json& object, const char* key) {
  // Static because a reference to it is returned. A null fails is_string(), is_array() and the
  // like, so one type check at the caller covers both a missing member and one of the wrong type.
  static const Json missing;
  const auto it = object.find(key);
  return it == object.end() ? missing : *it;
}

// The object holds no key but `key` (which it need not hold).
bool only_key(const Json& object, const char* key) {
  return std::all_of(object.items().begin(), object.items().end(), [&](const auto& item) { return item.key() == key; });
}

// Gives "Reise zu Auftrag 123456" with an order number and "Reise zu Dokument.pdf" without one.
std::string trip_title(const std::string& order, const std::string& file_name) {
  return order.empty() ? "Reise zu " + file_name : "Reise zu Auftrag " + order;
}

// ---- multipart/form-data ----

struct FormPart {
  std::string name;
  // Without a value when the part's Content-Disposition has no filename parameter; upload() then
  // looks elsewhere for a name.
  std::optional<std::string> file_name;
  std::string content_type;
  std::string content;
};

// Splits `a; b="c; d"; e` at the semicolons outside quotes and reads the
// quoted values (a backslash escapes the next character).
std::map<std::string, std::string> header_params(std::string_view value, std::string& first) {
  std::map<std::string, std::string> params;
  // Starts with one empty piece, so back() and front() are valid even for an empty header value.
  std::vector<std::string> pieces(1);
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      // The backslash is kept along with the character it escapes and goes away only in the second
      // pass. Taking both at once stops an escaped quote from ending the quoted stretch.
      pieces.back() += value.substr(i, 2);
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      // The quotes stay in the piece so that the second pass can tell a quoted value from a bare
      // one.
      pieces.back() += c;
    } else if (c == ';' && !quoted) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  first = std::string(trim(pieces.front()));
  for (std::size_t p = 1; p < pieces.size(); ++p) {
    const std::string_view piece = trim(pieces[p]);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key;
    // Parameter names ignore case in headers; lower-casing them lets callers look up "boundary" or
    // "filename" directly.
    for (char c : trim(piece.substr(0, eq))) key += lower(c);
    std::string_view raw = trim(piece.substr(eq + 1));
    std::string text;
    // The length check matters for a value that is a single quote character, which is its own
    // front and back.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      // Undoes the escapes inside the quotes: the raw value "a\"b" becomes a"b. A backslash at the
      // very end has nothing to escape and stays.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        text += raw[i];
      }
    } else {
      text = std::string(raw);
    }
    // When a parameter appears twice, the later value wins.
    params[key] = text;
  }
  return params;
}

std::optional<std::string> form_boundary(std::string_view content_type) {
  std::string type;
  auto params = header_params(content_type, type);
  if (!iequals(type, "multipart/form-data")) return std::nullopt;
  const auto it = params.find("boundary");
  // The MIME standard allows a boundary of at most 70 characters. An empty one would shrink the
  // delimiter to a bare "--".
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

// Strict: every line break CR LF, every part with a name, the closing
// delimiter present. Anything else is not a form.
std::optional<std::vector<FormPart>> parse_form(std::string_view body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  // The body must open with the delimiter; text before the first part, which MIME would allow, is
  // refused.
  if (body.substr(0, delimiter.size()) != delimiter) return std::nullopt;
  std::size_t pos = delimiter.size();
  std::vector<FormPart> parts;
  while (true) {
    // At the top of each round `pos` stands just behind a delimiter: "--" there closes the form,
    // CR LF leads into the next part. `pos` never passes the end of the body, because the
    // delimiter was matched in full, so substr() cannot throw. Bytes after the closing delimiter
    // are ignored.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(pos, head_end - pos);
    pos = head_end + 4;
    // The CR LF before a delimiter belongs to the delimiter and not to the content, so a file
    // keeps exactly its own bytes. Empty content is possible: then the delimiter is found at `pos`
    // itself.
    const auto next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) return std::nullopt;
    FormPart part;
    part.content = std::string(body.substr(pos, next - pos));
    // Steps over the CR LF and the delimiter. With the boundary "b" the delimiter is "--b", so
    // this moves 2 + 3 = 5 bytes past the content.
    pos = next + 2 + delimiter.size();

    std::size_t line_start = 0;
    // The <= makes an empty head run through the loop once, where its empty line has no colon and
    // the form is refused. After the last line, line_start is head.size() + 2, which ends the
    // loop.
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        std::string kind;
        auto params = header_params(value, kind);
        if (!iequals(kind, "form-data")) return std::nullopt;
        if (auto it = params.find("name"); it != params.end()) part.name = it->second;
        if (auto it = params.find("filename"); it != params.end()) part.file_name = it->second;
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    // Catches both a part without Content-Disposition and one whose name is missing or empty,
    // since each leaves the name empty.
    if (part.name.empty()) return std::nullopt;
    parts.push_back(std::move(part));
  }
}

// The first part of that name wins. The pointer leads into `parts` and lasts only as long as that
// vector does.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// ---- the portal's records ----

struct TripRecord {
  // Made by new_trip() as "trip-" and a running number; the documents and orders maps refer to a
  // trip by it.
  std::string id;
  std::string title;
  // This and the other optional fields appear as null in JSON rather than being left out.
  std::optional<std::string> destination;
  std::optional<std::string> start_date;
  // Six characters, which new_trip() keeps distinct among the trips.
  std::string access_code;
  std::optional<std::string> email;
};

template <class J>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

// A template because the HTTP answers and the state file want the keys in the order written here,
// while DevPortal::trips() hands out plain Json.
template <class J>
J trip_json(const TripRecord& t) {
  J j = J::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["destination"] = optional_text<J>(t.destination);
  j["startDate"] = optional_text<J>(t.start_date);
  j["accessCode"] = t.access_code;
  // Derived from the address; trip_from_json() does not read it back.
  j["hasEmail"] = t.email.has_value();
  j["email"] = optional_text<J>(t.email);
  return j;
}

// A missing key and a null both give no value. Another type than a string throws, which the Impl
// constructor turns into its own error.
std::optional<std::string> optional_text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Only the id is indispensable: without it at() throws. A missing title or access code becomes an
// empty string.
TripRecord trip_from_json(const Json& j) {
  TripRecord t;
  t.id = j.at("id").get<std::string>();
  t.title = j.value("title", std::string());
  t.destination = optional_text_of(j, "destination");
  t.start_date = optional_text_of(j, "startDate");
  t.access_code = j.value("accessCode", std::string());
  t.email = optional_text_of(j, "email");
  return t;
}

// Shared by the pairing and the status answer, so both describe the agency alike.
OrderedJson agency_json() {
  OrderedJson a;
  a["name"] = kAgencyName;
  a["slug"] = "sonnenschein";
  a["logoUrl"] = nullptr;
  a["contactEmail"] = "info@reisebuero-sonnenschein.example";
  return a;
}

// Empty booking and travel lists leave recognition with its built-in tables;
// the agency list holds what the agency's documents print about it.
OrderedJson markers_json() {
  OrderedJson m;
  m["booking"] = OrderedJson::array();
  m["agency"] = {"Reisebüro Sonnenschein", "reisebuero-sonnenschein.example", "+49 30 1234567"};
  m["travel"] = OrderedJson::array();
  m["nonTravel"] = {"Lohnabrechnung"};
  return m;
}

// What the portal remembers of a transferred file: enough to recognise it by its hash and to see
// whether a trip already has a document of that name.
struct KnownDocument {
  std::string trip_id;
  std::string file_name;
};

// An upload that waits for its transfer to close. Only these details are kept here, not the file's
// bytes.
struct HeldFile {
  std::string file_name;
  std::string sha256;
  // Empty when neither the form nor the file name gave an order number.
  std::string order;
};

struct OpenTransfer {
  std::uint64_t files_announced = 0;
  // In order of arrival, which close_transfer() depends on: the first order number found and the
  // first file's name decide the trip.
  std::vector<HeldFile> held;
};

// What the portal knows; the state file holds exactly this.
struct PortalState {
  std::string token;  // the one accepted device token, "" while none
  std::string device_id;
  std::string device_name;
  // Saved with the rest so that ids go on counting after a restart; a counter starting anew would
  // give out "trip-1" a second time.
  std::uint64_t trips_made = 0;
  // new_trip() appends here, which can move all records. The maps below therefore store trip ids,
  // and a TripRecord pointer or reference must not be used after a further new_trip().
  std::vector<TripRecord> trips;
  std::map<std::string, KnownDocument> documents;  // by SHA-256
  std::map<std::string, std::string> orders;       // order number -> trip id
  std::map<std::string, OpenTransfer> transfers;   // by transfer id
};

// The keys written here and those read in state_from_json() have to be changed together.
OrderedJson state_json(const PortalState& s) {
  OrderedJson j;
  j["token"] = s.token;
  j["deviceId"] = s.device_id;
  j["deviceName"] = s.device_name;
  j["tripsMade"] = s.trips_made;
  j["trips"] = OrderedJson::array();
  for (const auto& t : s.trips) j["trips"].push_back(trip_json<OrderedJson>(t));
  j["documents"] = OrderedJson::object();
  for (const auto& [sha, d] : s.documents) j["documents"][sha] = {{"trip", d.trip_id}, {"fileName", d.file_name}};
  j["orders"] = s.orders;
  j["transfers"] = OrderedJson::object();
  for (const auto& [id, t] : s.transfers) {
    OrderedJson held = OrderedJson::array();
    for (const auto& h : t.held) held.push_back({{"fileName", h.file_name}, {"sha256", h.sha256}, {"order", h.order}});
    j["transfers"][id] = {{"files", t.files_announced}, {"held", held}};
  }
  return j;
}

// A missing top-level key yields an empty default, so even {} loads as a fresh state. Inside an
// entry at() is used, so an incomplete document or held file throws a JSON exception instead of
// loading half filled.
PortalState state_from_json(const Json& j) {
  // Named copies: a range-for over items() of a temporary would dangle.
  const Json trips = j.value("trips", Json::array());
  const Json documents = j.value("documents", Json::object());
  const Json transfers = j.value("transfers", Json::object());
  PortalState s;
  s.token = j.value("token", std::string());
  s.device_id = j.value("deviceId", std::string());
  s.device_name = j.value("deviceName", std::string());
  s.trips_made = j.value("tripsMade", std::uint64_t{0});
  for (const auto& t : trips) s.trips.push_back(trip_from_json(t));
  for (const auto& [sha, d] : documents.items())
    s.documents[sha] = {d.at("trip").get<std::string>(), d.at("fileName").get<std::string>()};
  s.orders = j.value("orders", std::map<std::string, std::string>());
  for (const auto& [id, t] : transfers.items()) {
    OpenTransfer transfer;
    transfer.files_announced = t.value("files", std::uint64_t{0});
    for (const auto& h : t.at("held"))
      transfer.held.push_back(
          {h.at("fileName").get<std::string>(), h.at("sha256").get<std::string>(), h.at("order").get<std::string>()});
    s.transfers[id] = std::move(transfer);
  }
  return s;
}

struct Answer {
  int status = 200;
  std::string body;
  // The default fits everything built in here; only the update files bring a content type of their
  // own.
  std::string content_type = "application/json";
};

Answer json_answer(const OrderedJson& j, int status = 200) { return {status, dump(j)}; }

Answer error_answer(int status, std::string_view sentence) {
  OrderedJson j;
  j["error"] = sentence;
  return json_answer(j, status);
}

// `trip` may be null, as for a held upload that belongs to no trip yet; the answer then carries a
// null trip.
OrderedJson document_answer(std::string_view status, const TripRecord* trip, const std::string& message) {
  OrderedJson j;
  j["status"] = status;
  j["trip"] = trip ? trip_json<OrderedJson>(*trip) : OrderedJson(nullptr);
  j["message"] = message;
  j["draftId"] = nullptr;
  return j;
}

// Expects the path behind the API prefix, starting with a slash: "/bookings/booking-1/close" gives
// "bookings", "booking-1", "close". A trailing slash adds an empty segment, so "/pair/" matches no
// route. The segments point into the caller's string.
std::vector<std::string_view> split_path(std::string_view rest) {
  std::vector<std::string_view> segments;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  return segments;
}

RecordedRequest record_of(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  for (const auto& [name, value] : req.headers) {
    // Puts a form's type back under its proper name, so that upload() and the recorded requests
    // see the headers as the client sent them.
    if (iequals(name, kStashedContentType)) {
      r.headers.emplace("Content-Type", value);
    } else {
      r.headers.emplace(name, value);
    }
  }
  return r;
}

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::header(const std::string& name) const {
  // Compares names without regard to case and returns the first match. A missing header and an
  // empty one both give "", so has_header() is needed to tell them apart.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// "localhost" is accepted by name without being resolved. Other names fail, because inet_pton()
// reads numeric addresses only.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- the portal ----

struct DevPortal::Impl {
  explicit Impl(DevPortalOptions o);

  DevPortalOptions options;
  // Set in the constructor and not changed afterwards, which is why it may be read without the
  // mutex.
  std::string code;  // "ABCD-EFGH"

  mutable std::mutex mutex;  // guards the members from here to stop_mutex
  std::vector<RecordedRequest> recorded;
  std::map<std::pair<std::string, std::string>, Override> overrides;  // by method and path
  PortalState state;
  // Once set, replaces the status answer that status() would build.
  std::optional<Json> status_answer;
  // Without a value, a request for the manifest gets a 404.
  std::optional<std::string> manifest;
  // Filled in by start() and kept after stop(), so base_url() and port() then still give the last
  // address.
  std::string host = "127.0.0.1";
  int port = 0;

  // A delay override waits on this rather than sleeping, so stop() need
  // not sit the delay out. Never held together with `mutex`.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Guarded by stop_mutex. start() resets it, so a stopped portal can be started again.
  bool stopping = false;

  // Used by the thread that calls start() and stop() only.
  std::unique_ptr<httplib::Server> server;
  std::thread serving;

  void serve(const httplib::Request& req, httplib::Response& res);
  void wait_unless_stopping(int ms);

  // The callers of these hold `mutex`.
  std::optional<Override> take_override(const std::string& method, const std::string& path);
  Answer answer(const RecordedRequest& r);
  Answer answer_api(const RecordedRequest& r, const std::vector<std::string_view>& path);
  Answer pair(const RecordedRequest& r);
  Answer status();
  Answer upload(const RecordedRequest& r);
  Answer open_transfer(const RecordedRequest& r);
  Answer close_transfer(const std::string& id);
  Answer containers(const RecordedRequest& r);
  Answer test_booking(const RecordedRequest& r);
  Answer trip_email(const std::string& id, const RecordedRequest& r);
  // The reference is good only until the next call, since the vector may then move its records.
  TripRecord& new_trip(std::string title);
  TripRecord* find_trip(const std::string& id);
  TripRecord* trip_of_order(const std::string& order);
  void save();
};

DevPortal::Impl::Impl(DevPortalOptions o) : options(std::move(o)) {
  if (options.pairing_code.empty()) {
    code = random_text(kPairingAlphabet, 8);
  } else {
    auto normalised = normalise_code(options.pairing_code);
    // A fixed code that could not be entered correctly fails at construction rather than at the
    // first attempt to pair.
    if (!normalised) throw std::invalid_argument("not a pairing code: " + options.pairing_code);
    code = *normalised;
  }
  // Both branches leave exactly eight characters, so "ABCDEFGH" becomes "ABCD-EFGH".
  code.insert(4, "-");

  // A file that does not exist yet is the normal first start and leaves the state empty.
  if (!options.state_file.empty() && std::filesystem::exists(options.state_file)) {
    std::ifstream in(options.state_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
      // A damaged file stops the construction. Starting with an empty state instead would let the
      // next save() overwrite it. A file that cannot be opened ends up here too, because empty
      // text is not valid JSON.
      state = state_from_json(Json::parse(text.str()));
    } catch (const Json::exception& e) {
      throw std::runtime_error("cannot read the state file " + options.state_file + ": " + e.what());
    }
  }
}

// Called with `mutex` held after each change of the state. A failure is only logged: the request
// is still answered, and the change lives on in memory.
void DevPortal::Impl::save() {
  if (options.state_file.empty()) return;
  // Written beside the real file and then renamed over it, so a write that breaks off leaves the
  // previous state file whole. The same directory also keeps the rename within one file system.
  const std::string temporary = options.state_file + ".tmp";
  {
    // The stream lives in its own block so that it is closed before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << state_json(state).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
    out.flush();
    // The file holds the device token.
    std::error_code ec;
    // Set before the rename, so the file has these rights by the time it carries its final name.
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
    if (!out) {
      // This runs with `mutex` held, so the log function must not call portal methods that lock
      // it; the mutex is not recursive.
      if (options.log) options.log("state not saved: cannot write " + temporary);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, options.state_file, ec);
  if (ec && options.log) options.log("state not saved: " + ec.message());
}

void DevPortal::Impl::wait_unless_stopping(int ms) {
  std::unique_lock lock(stop_mutex);
  // The condition covers wake-ups without cause as well as a stop() that came before the wait
  // began; in that case it returns at once.
  stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

std::optional<Override> DevPortal::Impl::take_override(const std::string& method, const std::string& path) {
  const auto it = overrides.find({method, path});
  if (it == overrides.end()) return std::nullopt;
  // Copied first, because the next line may erase the entry.
  Override o = it->second;
  // A positive count runs down to removal: with times = 2 the first request leaves 1, the second
  // reaches 0 and erases the entry. A negative count never changes, so such an override stays
  // until it is replaced or cleared. Zero is never stored, see set_override().
  if (it->second.times > 0 && --it->second.times == 0) overrides.erase(it);
  return o;
}

void DevPortal::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r = record_of(req);
  std::optional<Override> canned;
  Answer built;
  {
    std::lock_guard lock(mutex);
    // Recorded before anything is answered, so requests that an override takes over show up as
    // well.
    recorded.push_back(r);
    canned = take_override(r.method, r.path);
    // With an override the portal's own logic does not run at all, so the state stays as it was:
    // an overridden upload creates no trip.
    if (!canned) built = answer(r);
  }
  if (!canned) {
    res.status = built.status;
    res.set_content(built.body, built.content_type);
    return;
  }
  // Waits only after the lock is released; otherwise one delayed answer would hold up all other
  // requests.
  if (canned->delay_ms > 0) wait_unless_stopping(canned->delay_ms);
  res.status = canned->status;
  if (!canned->cut_body) {
    res.set_content(canned->body, canned->content_type);
    return;
  }
  // The head promises the whole body (at least one byte), less than half
  // arrives, and the refusing provider makes httplib drop the connection.
  auto body = std::make_shared<std::string>(std::move(canned->body));
  // httplib calls the provider after this handler has returned, so the lambda shares ownership of
  // the body instead of referring to a local.
  res.set_content_provider(std::max<std::size_t>(body->size(), 1), canned->content_type,
                           [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                             // Of 10 bytes 5 are sent. A body of 0 or 1 byte sends nothing, since
                             // half of it rounds down to 0.
                             if (body->size() >= 2) sink.write(body->data(), body->size() / 2);
                             return false;
                           });
}

Answer DevPortal::Impl::answer(const RecordedRequest& r) {
  // Update files are tried first and need no token; an empty result passes the request on.
  if (auto file = serve_update_file(r.method, r.path)) return {file->status, file->body, file->content_type};
  if (r.path == "/tessaro/latest.json" && r.method == "GET") {
    if (!manifest) return error_answer(404, kNoUpdate);
    return {200, *manifest};
  }
  const std::string_view path = r.path;
  // substr() shortens its count for a path that is shorter than the prefix, so such a path simply
  // fails the comparison.
  if (path.substr(0, kApiPrefix.size()) != kApiPrefix) return error_answer(404, kUnknownRequest);
  return answer_api(r, split_path(path.substr(kApiPrefix.size())));
}

// Matches method and path segments against the routes below. The segments point into r.path, so an
// id is copied into a string before it is handed on.
Answer DevPortal::Impl::answer_api(const RecordedRequest& r, const std::vector<std::string_view>& path) {
  const auto is = [&](std::string_view method, std::initializer_list<std::string_view> shape) {
    // With equal lengths the loop below can advance through both lists without checking for the
    // end of `path`.
    if (r.method != method || path.size() != shape.size()) return false;
    auto segment = path.begin();
    for (std::string_view expected : shape) {
      const bool matches = expected == "{}" ? is_valid_id(*segment) : *segment == expected;
      if (!matches) return false;
      ++segment;
    }
    return true;
  };

  // Must stand before the token check, because a client that wants to pair has no token yet.
  if (is("POST", {"pair"})) return pair(r);

  const std::string authorization = r.header("Authorization");
  // The empty token is tested on its own: without that, a header of just "Bearer " would match
  // while no device is paired.
  if (state.token.empty() || authorization != "Bearer " + state.token) return error_answer(401, kNotSignedIn);

  if (is("GET", {"status"})) return status();
  if (is("POST", {"documents"})) return upload(r);
  if (is("POST", {"bookings"})) return open_transfer(r);
  if (is("POST", {"bookings", "{}", "close"})) return close_transfer(std::string(path[1]));
  if (is("DELETE", {"bookings", "{}"})) {
    // erase() returns how many entries it removed, so 0 means the id was unknown. The held files
    // go with the transfer; none of them had reached a trip.
    if (state.transfers.erase(std::string(path[1])) == 0) return error_answer(404, kNoTransfer);
    save();
    return json_answer({{"ok", true}});
  }
  if (is("POST", {"containers"})) return containers(r);
  if (is("POST", {"test-booking"})) return test_booking(r);
  if (is("POST", {"trips", "{}", "email"})) return trip_email(std::string(path[1]), r);
  if (is("POST", {"diagnostics"})) {
    // Only the form of the body is checked; its content stays available to tests through the
    // recorded requests.
    if (!parse_object(r.body)) return error_answer(400, kIncomplete);
    return json_answer({{"ok", true}});
  }
  if (is("POST", {"unpair"})) {
    // Forgets the token only. Trips, documents and open transfers remain and are there again after
    // the next pairing.
    state.token.clear();
    save();
    return json_answer({{"ok", true}});
  }
  // A known path with the wrong method ends here as well and gets a 404.
  return error_answer(404, kUnknownRequest);
}

Answer DevPortal::Impl::pair(const RecordedRequest& r) {
  const auto body = parse_object(r.body);
  if (!body || !member(*body, "code").is_string()) return error_answer(400, kIncomplete);
  // An exact comparison: the client has to send the code in capitals and with the dash, as
  // pairing_code() returns it. The code is not used up, so pairing again with it works.
  if (member(*body, "code").get<std::string>() != code) return error_answer(422, kWrongCode);
  std::string device_name = "Computer";
  // The device name is optional; if it is missing or not a string, the default stays and the
  // pairing still succeeds.
  if (const auto device = body->find("device"); device != body->end() && device->is_object()) {
    if (const auto name = device->find("name"); name != device->end() && name->is_string())
      device_name = name->get<std::string>();
  }
  // There is only one token, so a new pairing signs out the device paired before.
  state.token = random_text(kHexDigits, 48);
  state.device_id = "device-" + random_text(kHexDigits, 12);
  state.device_name = device_name;
  save();
  OrderedJson j;
  j["token"] = state.token;
  j["deviceId"] = state.device_id;
  j["agency"] = agency_json();
  return json_answer(j);
}

Answer DevPortal::Impl::status() {
  // An answer set by a test goes out as it is, even if it lacks members that the client expects.
  if (status_answer) return {200, status_answer->dump(-1, ' ', false, Json::error_handler_t::replace)};
  OrderedJson j;
  j["agency"] = agency_json();
  j["device"] = {{"name", state.device_name}};
  j["markers"] = markers_json();
  j["limits"] = {{"maxFileBytes", kMaxFileBytes}};
  j["latestVersion"] = TESSARO_DEV_PORTAL_LATEST_VERSION;
  j["autoImport"] = true;
  return json_answer(j);
}

TripRecord& DevPortal::Impl::new_trip(std::string title) {
  TripRecord t;
  // Counts up before use, so the first trip is "trip-1".
  t.id = "trip-" + std::to_string(++state.trips_made);
  t.title = std::move(title);
  // Draws again until no existing trip has the same access code.
  do {
    t.access_code = random_text(kPairingAlphabet, 6);
  } while (std::any_of(state.trips.begin(), state.trips.end(),
                       [&](const TripRecord& other) { return other.access_code == t.access_code; }));
  state.trips.push_back(std::move(t));
  return state.trips.back();
}

TripRecord* DevPortal::Impl::find_trip(const std::string& id) {
  for (auto& t : state.trips) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

TripRecord* DevPortal::Impl::trip_of_order(const std::string& order) {
  // Files without an order number must not find each other through an empty key; each of them gets
  // a trip of its own.
  if (order.empty()) return nullptr;
  const auto it = state.orders.find(order);
  // An order that points to a trip no longer in the list gives null and is treated like an unknown
  // order.
  return it == state.orders.end() ? nullptr : find_trip(it->second);
}

// Sorts one uploaded document into the state. It is either held for an open transfer, recognised
// by its hash, added to the trip of its order number, or given a new trip. The order of these
// checks decides which answer the client gets.
Answer DevPortal::Impl::upload(const RecordedRequest& r) {
  const auto boundary = form_boundary(r.header("Content-Type"));
  if (!boundary) return error_answer(400, kIncomplete);
  const auto parts = parse_form(r.body, *boundary);
  if (!parts) return error_answer(400, kIncomplete);
  const FormPart* file = find_part(*parts, "file");
  const FormPart* sha = find_part(*parts, "sha256");
  // The hash is the one the client states in the form, and it is the document's identity from here
  // on, so an empty one cannot be accepted.
  if (!file || !sha || sha->content.empty()) return error_answer(400, kIncomplete);
  std::string file_name = "Dokument.pdf";
  // The fileName field goes before the file part's own filename parameter; the default name serves
  // when both are missing.
  if (const FormPart* p = find_part(*parts, "fileName")) {
    file_name = p->content;
  } else if (file->file_name) {
    file_name = *file->file_name;
  }
  std::string order = order_number_in(file_name);
  // An order number sent in the form overrides the one found in the file name. An empty field
  // counts as not sent.
  if (const FormPart* p = find_part(*parts, "windowAuftrag"); p && !p->content.empty()) order = p->content;

  if (const FormPart* booking = find_part(*parts, "booking")) {
    const auto transfer = state.transfers.find(booking->content);
    if (transfer == state.transfers.end()) return error_answer(404, kNoTransfer);
    // Nothing is entered under documents or trips yet, so a transfer that is deleted instead of
    // closed leaves no trace there.
    transfer->second.held.push_back({file_name, sha->content, order});
    save();
    return json_answer(document_answer("held", nullptr, "Für die Übertragung vorgemerkt."));
  }

  // Checked before the order number, so the same content under another name or order adds nothing
  // and leads back to its first trip.
  if (const auto known = state.documents.find(sha->content); known != state.documents.end()) {
    return json_answer(
        document_answer("duplicate", find_trip(known->second.trip_id), "Dieses Dokument wurde schon übertragen."));
  }
  TripRecord* trip = trip_of_order(order);
  std::string status = "created";
  if (trip) {
    // Has to run before the new document is stored below, or it would find itself. Take order
    // 123456: a second file of the same name but with a new hash is "updated", a file of another
    // name is "attached".
    const bool same_name = std::any_of(state.documents.begin(), state.documents.end(), [&](const auto& d) {
      return d.second.trip_id == trip->id && d.second.file_name == file_name;
    });
    status = same_name ? "updated" : "attached";
  } else {
    trip = &new_trip(trip_title(order, file_name));
    // Lets later files with this order number find the trip through trip_of_order().
    if (!order.empty()) state.orders[order] = trip->id;
  }
  state.documents[sha->content] = {trip->id, file_name};
  save();
  const std::string message = status == "created"    ? "Neue Reise „" + trip->title + "“ angelegt."
                              : status == "attached" ? "Zur Reise „" + trip->title + "“ hinzugefügt."
                                                     : "Reise „" + trip->title + "“ aktualisiert.";
  return json_answer(document_answer(status, trip, message));
}

Answer DevPortal::Impl::open_transfer(const RecordedRequest& r) {
  const auto body = parse_object(r.body);
  // Refuses negative numbers and fractions as well as other types; 0 is accepted.
  if (!body || !member(*body, "files").is_number_unsigned()) return error_answer(400, kIncomplete);
  std::string id;
  // Draws again in the unlikely case that an open transfer already has this id.
  do {
    id = "booking-" + random_text(kHexDigits, 16);
  } while (state.transfers.count(id) != 0);
  state.transfers[id].files_announced = member(*body, "files").get<std::uint64_t>();
  save();
  return json_answer({{"id", id}});
}

// Files all held documents of one transfer under a single trip and reports on each of them.
Answer DevPortal::Impl::close_transfer(const std::string& id) {
  const auto it = state.transfers.find(id);
  if (it == state.transfers.end()) return error_answer(404, kNoTransfer);
  // The transfer stays open in this case, so the client can still add files and close it again.
  if (it->second.held.empty()) return error_answer(422, kEmptyTransfer);
  // Moved out before the erase destroys the entry. From here on the id is unknown, and closing a
  // second time gets a 404.
  const std::vector<HeldFile> held = std::move(it->second.held);
  state.transfers.erase(it);

  std::string order;
  // The first order number found speaks for the whole transfer, so files without one join the same
  // trip.
  for (const auto& h : held) {
    if (!h.order.empty()) {
      order = h.order;
      break;
    }
  }
  // Has to be worked out before the loop below enters the new hashes. `held` is not empty here, so
  // a true result really speaks of files, and front() is valid.
  const bool all_known =
      std::all_of(held.begin(), held.end(), [&](const HeldFile& h) { return state.documents.count(h.sha256) != 0; });
  TripRecord* trip = nullptr;
  std::string status;
  if (all_known) {
    // When every file is known, the trip of the first one is reported, even if the others belong
    // to different trips.
    trip = find_trip(state.documents[held.front().sha256].trip_id);
    status = "duplicate";
  } else if ((trip = trip_of_order(order)) != nullptr) {
    status = "updated";
  } else {
    trip = &new_trip(trip_title(order, held.front().file_name));
    if (!order.empty()) state.orders[order] = trip->id;
    status = "created";
  }

  OrderedJson files = OrderedJson::array();
  for (const auto& h : held) {
    OrderedJson f;
    f["fileName"] = h.file_name;
    // The map grows during this loop, so a hash that occurs twice in one transfer is "attached"
    // the first time and "duplicate" the second. `trip` is used only for an unknown hash, and then
    // one of the last two branches above has set it.
    if (state.documents.count(h.sha256) != 0) {
      f["status"] = "duplicate";
      f["message"] = "Dieses Dokument wurde schon übertragen.";
    } else {
      state.documents[h.sha256] = {trip->id, h.file_name};
      f["status"] = "attached";
      f["message"] = "Zur Reise hinzugefügt.";
    }
    files.push_back(std::move(f));
  }
  save();
  OrderedJson j;
  j["status"] = status;
  j["trip"] = trip ? trip_json<OrderedJson>(*trip) : OrderedJson(nullptr);
  // `trip` is dereferenced only for "created" and "updated", where it is set; for "duplicate" it
  // may be null.
  j["message"] = status == "created"   ? "Neue Reise „" + trip->title + "“ angelegt."
                 : status == "updated" ? "Reise „" + trip->title + "“ aktualisiert."
                                       : std::string("Diese Dokumente wurden schon übertragen.");
  j["files"] = std::move(files);
  j["draftId"] = nullptr;
  return json_answer(j);
}

Answer DevPortal::Impl::containers(const RecordedRequest& r) {
  const auto body = parse_object(r.body);
  // "rows" and "sameCustomer" must be there with the right type, but only "shownAuftrag" affects
  // the answer.
  if (!body || !member(*body, "shownAuftrag").is_string() || !member(*body, "rows").is_array() ||
      !member(*body, "sameCustomer").is_boolean())
    return error_answer(400, kIncomplete);
  const auto shown = member(*body, "shownAuftrag").get<std::string>();
  const TripRecord* trip = trip_of_order(shown);
  const std::string outcome =
      trip ? "Auftrag " + shown + " gehört zur Reise " + trip->access_code : "Auftrag " + shown + " gemerkt";
  return json_answer({{"outcome", outcome}});
}

Answer DevPortal::Impl::test_booking(const RecordedRequest& r) {
  // The client sends {} or {"email": "<the trimmed address>"}, never an
  // empty address and nothing else.
  const auto body = parse_object(r.body);
  if (!body || !only_key(*body, "email")) return error_answer(400, kIncomplete);
  std::optional<std::string> email;
  if (const auto it = body->find("email"); it != body->end()) {
    // Having no address is expressed by leaving the key out; a null or an empty string is refused.
    if (!it->is_string() || it->get<std::string>().empty()) return error_answer(400, kIncomplete);
    email = it->get<std::string>();
  }
  // Each call makes another trip. It gets no entry in the orders map, so uploads do not join it.
  TripRecord& trip = new_trip("Testreise nach Mallorca");
  trip.destination = "Mallorca";
  trip.start_date = "2026-06-01";
  trip.email = email;
  save();
  return json_answer(document_answer("created", &trip, "Die Testbuchung wurde angelegt."));
}

Answer DevPortal::Impl::trip_email(const std::string& id, const RecordedRequest& r) {
  TripRecord* trip = find_trip(id);
  if (!trip) return error_answer(404, kNoTrip);
  const auto body = parse_object(r.body);
  // Exactly one member is allowed. Together with the check for "email" this shuts out additional
  // keys.
  if (!body || body->size() != 1 || !member(*body, "email").is_string()) return error_answer(400, kIncomplete);
  const auto email = member(*body, "email").get<std::string>();
  // The only test of an address is that it contains an @.
  if (email.empty() || email.find('@') == std::string::npos) return error_answer(422, kBadEmail);
  trip->email = email;
  save();
  return json_answer({{"trip", trip_json<OrderedJson>(*trip)}});
}

// ---- DevPortal ----

DevPortal::DevPortal(DevPortalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The server's handler holds a plain pointer to the Impl, so the serving thread must have ended
// before impl_ goes away.
DevPortal::~DevPortal() { stop(); }

int DevPortal::start(const std::string& host, int port) {
  // Starting a running portal changes nothing: host and port are ignored, and the port already in
  // use is returned.
  if (impl_->server) return this->port();
  if (!is_loopback_host(host)) throw std::runtime_error("not a loopback address: " + host);

  auto server = std::make_unique<httplib::Server>();
  // Without keep-alive an idle connection cannot hold stop() up for the
  // keep-alive time-out; clients simply connect anew.
  server->set_keep_alive_max_count(1);
  // An answer goes out as a head and then a body. With Nagle's rule the body
  // waits for the head's acknowledgement, which the client delays by up to
  // 40 ms: every upload of a burst would pay that, and the bench would
  // measure the portal instead of the program.
  server->set_tcp_nodelay(true);
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // httplib parses a multipart body into parts and keeps none of its
    // bytes, but tests of the client need the body exactly as it was sent.
    // Hiding the type makes httplib read the body raw; the form is parsed
    // here. The request is httplib's own non-const object.
    if (req.is_multipart_form_data()) {
      auto& writable = const_cast<httplib::Request&>(req);
      // Copied by value, since the next line erases the header it comes from.
      const std::string type = writable.get_header_value("Content-Type");
      writable.headers.erase("Content-Type");
      writable.headers.emplace(kStashedContentType, type);
    }
    // Tells httplib to carry on with its normal routing; the handler only changed the headers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  // One handler takes every path of these methods, because overrides and routes are resolved in
  // serve() and not by httplib.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  if (impl_->options.log) {
    // Holds its own copy of the log function and runs on the server's threads, so the function has
    // to cope with calls from several threads.
    server->set_logger([log = impl_->options.log](const httplib::Request& req, const httplib::Response& res) {
      log(req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
  }

  int bound = port;
  // Port 0 lets the system choose a free port. bind_to_any_port() returns a negative number on
  // failure, so the check below covers both ways of binding.
  if (port == 0) {
    bound = server->bind_to_any_port(host);
  } else if (!server->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));

  {
    // Reset before the serving thread exists; otherwise delay overrides would not wait at all
    // after a restart.
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = false;
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->host = host;
    impl_->port = bound;
  }
  // The socket listens from the bind on, so clients may connect at once.
  // stop() only ends a loop that has begun, so wait for it to begin.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The thread uses the plain pointer, which stays valid when the unique_ptr is moved further
  // down. `ended` covers a loop that returns at once: is_running() might then never be seen as
  // true, and the wait below would not end.
  impl_->serving = std::thread([raw = server.get(), ended] {
    raw->listen_after_bind();
    *ended = true;
  });
  while (!server->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set last, because start() and stop() take a non-null server as the sign that the portal runs.
  // If an exception was thrown before this, the portal still counts as stopped.
  impl_->server = std::move(server);
  return bound;
}

void DevPortal::stop() {
  // Makes a second call harmless, which the destructor needs after an explicit stop().
  if (!impl_->server) return;
  {
    // Changed under the lock, so a waiting handler cannot miss it between testing the flag and
    // going to sleep.
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // The waiting handlers were woken first, because the join below lasts until running requests are
  // finished.
  impl_->server->stop();
  if (impl_->serving.joinable()) impl_->serving.join();
  // Only after the join, as the thread works on this object until then.
  impl_->server.reset();
}

std::string DevPortal::base_url() const {
  std::lock_guard lock(impl_->mutex);
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(impl_->port);
}

int DevPortal::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string DevPortal::pairing_code() const { return impl_->code; }

void DevPortal::set_override(const std::string& method, const std::string& path, Override o) {
  std::lock_guard lock(impl_->mutex);
  // A count of 0 removes the override for this method and path instead of storing one; any other
  // count replaces what was there.
  if (o.times == 0) {
    impl_->overrides.erase({method, path});
    return;
  }
  impl_->overrides[{method, path}] = std::move(o);
}

void DevPortal::clear_overrides() {
  std::lock_guard lock(impl_->mutex);
  impl_->overrides.clear();
}

// Returns a copy, so a test can go through it while further requests come in.
std::vector<RecordedRequest> DevPortal::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Both must match exactly, including case; the result keeps the order of arrival.
std::vector<RecordedRequest> DevPortal::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void DevPortal::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Empty while no device is paired, thus also after an unpair request.
std::string DevPortal::issued_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.token;
}

void DevPortal::set_status_answer(nlohmann::json status) {
  std::lock_guard lock(impl_->mutex);
  impl_->status_answer = std::move(status);
}

nlohmann::json DevPortal::trips() const {
  std::lock_guard lock(impl_->mutex);
  Json out = Json::array();
  for (const auto& t : impl_->state.trips) out.push_back(trip_json<Json>(t));
  return out;
}

// Makes uploads fail in the middle of the answer: serve() sends the first half of this body and
// drops the connection. upload() is not reached, so no document is stored.
void cut_document_uploads(DevPortal& portal) {
  Override cut;
  cut.body = R"({"status": "created", "trip": {"id": "cut", "title": "cut"}, "message": "cut"})";
  cut.cut_body = true;
  portal.set_override("POST", std::string(kApiPrefix) + "/documents", std::move(cut));
}

// Passing no value takes the manifest away again, and requests for it get a 404.
void DevPortal::set_update_manifest(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(body);
}

}  // namespace tessaro::dev
