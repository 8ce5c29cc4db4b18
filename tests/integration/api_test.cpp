// The portal client against servers on 127.0.0.1: a raw socket server that
// keeps the request's bytes as they arrived (header order, time-outs, cut
// bodies) and the dev portal for answers by status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/log.hpp"
#include "portal/api.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/device_fixture.hpp"
// Defined only when the dev portal's header is on the include path. Without it the raw socket
// tests still build, and the fixture with its tests is left out.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

namespace tessaro {
namespace {

using namespace std::chrono_literals;

const std::string kHost = build::PORTAL_HOST;

using test::test_device;

// Reports with ADD_FAILURE because gtest's fatal assertions work only in functions that return
// void. After a failed creation the caller gets a null pointer, which the fixture's SetUp checks
// for.
std::shared_ptr<ApiClient> client_for(std::string base, ApiClientOptions options = {}) {
  auto client = ApiClient::create(std::move(base), test_device(), options);
  if (!client) {
    ADD_FAILURE() << client.error().detail;
    return nullptr;
  }
  return client.value();
}

// A record that reads only from an object with a required key, so that null
// and anything else fail.
struct Probe {
  std::string id;
};

}  // namespace

// A template is specialised in its own namespace, not in the unnamed one inside it, so that one is
// closed above and opened again below. The specialisation has to come before the first
// send_and_read<Probe>.
template <>
struct JsonRecord<Probe> {
  static constexpr std::string_view name = "struct Probe";
  static const std::vector<JsonField<Probe>>& fields() {
    // A local static is built once, on first use, and the language makes that safe across threads;
    // the concurrent test below may reach it from several at a time.
    static const std::vector<JsonField<Probe>> f = {field("id", &Probe::id, kRequired)};
    return f;
  }
};

namespace {

// Owns one file descriptor and closes it at the end of its scope; -1 stands for none. Copying is
// deleted because two owners would close the same number twice, and by then it could belong to
// another file.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Serves exactly one connection on 127.0.0.1: reads one request whole (head
// and Content-Length body), keeps its bytes, then does what `Mode` says.
class RawServer {
 public:
  enum class Mode {
    Answer,         // sends `answer` and closes
    Hold,           // sends nothing; waits until the client gives up
    AnswerAndHold,  // sends `answer` (a head, perhaps part of a body), then waits
  };

  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues the connection until accept4 takes it. The thread
  // starts last, when all members it uses are initialised.
  explicit RawServer(std::string answer, Mode mode = Mode::Answer)
      : answer_(std::move(answer)), mode_(mode), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still zero, which lets the kernel pick a free one; getsockname then
    // writes the chosen number back into `addr`.
    if (listener_.get() < 0 || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw server: cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    // Wakes a thread still waiting in accept() when the client never came.
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Shutting down the listener does not end a recv on a connection already accepted, so in the
    // two holding modes this join waits until the client closes its end. The tests declare the
    // client after the server, so it is destroyed first.
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request's bytes; waits for the server thread to finish.
  [[nodiscard]] std::string request() {
    // The join is also what makes reading request_ free of a race with the server thread. A second
    // call finds nothing to join and returns the same bytes. Without a client this would block, as
    // the thread would still sit in accept4.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    Socket conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    std::string in;
    char buffer[4096];
    // npos is the largest size, so the loop keeps reading until the head has arrived and given the
    // real total.
    std::size_t wanted = std::string::npos;
    while (in.size() < wanted) {
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      // The client closed or the read failed: what came so far is kept as the request.
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos && wanted == std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("Content-Length: ");
        // The name with its colon and space is 16 characters, and stoul stops at the carriage
        // return after the digits. The test against head_end keeps a match inside the body from
        // counting; without the header the length stays 0.
        if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 300 and the 43-byte body
        // of the pairing test, 347 bytes are wanted.
        wanted = head_end + 4 + length;
      }
    }
    request_ = in;
    // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error; the
    // default SIGPIPE would end the whole test program.
    if (mode_ != Mode::Hold) (void)::send(conn.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
    if (mode_ != Mode::Answer) {
      // Until the client closes its end after its time-out.
      while (::recv(conn.get(), buffer, sizeof buffer, 0) > 0) {
      }
    }
  }

  std::string answer_;
  Mode mode_;
  Socket listener_;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// The Content-Length has to match the two bytes of the body; a larger number would turn each use
// into a cut body.
constexpr const char* kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// The expectation is not fatal: after a miss the caller gets npos and goes on, so order checks
// that follow may fail as well. Some callers drop the position and want only the presence check.
std::size_t position_of(const std::string& text, const std::string& part) {
  const auto at = text.find(part);
  EXPECT_NE(at, std::string::npos) << "missing " << part << " in\n" << text;
  return at;
}

TEST(ApiWire, HeadersInOrderThenTheBody) {
  RawServer server(kOkAnswer);
  const auto client = client_for(server.base_url());
  auto request = api_request(*client, HttpMethod::Post, "/pair", "tok-123");
  // The keys are given out of order on purpose, "device" before "code" and "b" before "a"; the
  // last check expects them sorted at both levels.
  request.set_json_body(RequestBody{{"device", {{"b", 1}, {"a", 2}}}, {"code", "ABCD-EFGH"}});
  ASSERT_TRUE(send_and_read_value(request).ok());

  const std::string raw = server.request();
  EXPECT_TRUE(raw.starts_with("POST /api/tessaro/v1/pair HTTP/1.1\r\n")) << raw;
  // Each part begins with the line break before the header and ends with the one after it, so it
  // matches a whole line and not a longer name or value. Neighbours share a line break, which
  // works because each search starts at the beginning.
  const auto version = position_of(raw, "\r\nX-Tessaro-Version: 1.1.7\r\n");
  const auto platform = position_of(raw, "\r\nX-Tessaro-Platform: linux\r\n");
  const auto os = position_of(raw, "\r\nX-Tessaro-OS: Debian GNU/Linux 12 (bookworm)\r\n");
  const auto auth = position_of(raw, "\r\nAuthorization: Bearer tok-123\r\n");
  const auto type = position_of(raw, "\r\nContent-Type: application/json\r\n");
  EXPECT_LT(version, platform);
  EXPECT_LT(platform, os);
  EXPECT_LT(os, auth);
  EXPECT_LT(auth, type);
  position_of(raw, "\r\nUser-Agent: PeloraTessaro/1.1.7 (linux)\r\n");
  // RawServer sends no interim "100 Continue", so a client that asked for one would hold its body
  // back.
  EXPECT_EQ(raw.find("Expect:"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"code\":\"ABCD-EFGH\",\"device\":{\"a\":2,\"b\":1}}")) << raw;
}

TEST(ApiWire, PostWithoutBodyDeclaresNoForm) {
  RawServer server(kOkAnswer);
  const auto client = client_for(server.base_url());
  ASSERT_TRUE(send_and_read_value(api_request(*client, HttpMethod::Post, "/unpair", "t")).ok());
  const std::string raw = server.request();
  EXPECT_TRUE(raw.starts_with("POST /api/tessaro/v1/unpair HTTP/1.1\r\n")) << raw;
  // The length must be stated although nothing follows, while a type would describe a body that is
  // not there.
  position_of(raw, "\r\nContent-Length: 0\r\n");
  EXPECT_EQ(raw.find("Content-Type"), std::string::npos) << raw;
}

TEST(ApiWire, DeleteIsSentAsDelete) {
  // A 204 has no body by definition, so the head needs no length, and the value reader must take
  // the missing body as success.
  RawServer server("HTTP/1.1 204 No Content\r\n\r\n");
  const auto client = client_for(server.base_url());
  ASSERT_TRUE(send_and_read_value(api_request(*client, HttpMethod::Delete, "/bookings/b-1", "t")).ok());
  EXPECT_TRUE(server.request().starts_with("DELETE /api/tessaro/v1/bookings/b-1 HTTP/1.1\r\n"));
}

TEST(ApiWire, TimeOutBeforeTheHeadIsOfflineWithALine) {
  RawServer server("", RawServer::Mode::Hold);
  // The connect limit is far above the request limit, so it is the 200 ms that run out, after the
  // connection was made.
  const auto client = client_for(server.base_url(), {.connect_timeout = 15'000ms, .request_timeout = 200ms});
  LogCapture log;
  const auto result = send_and_read_value(api_request(*client, HttpMethod::Get, "/status", "secret-token"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Offline);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Info);
  EXPECT_EQ(entries[0].target, log_target::kApi);
  EXPECT_TRUE(entries[0].message.starts_with("request failed: timeout: ")) << entries[0].message;
  // The line quotes the failure's detail, so this guards against the token of the request getting
  // into the log.
  EXPECT_EQ(entries[0].message.find("secret-token"), std::string::npos);
}

// One answer whose head arrives but whose body never does in full; `mode` decides whether the
// server then closes or falls silent.
struct LostBodyCase {
  const char* name;
  std::string answer;
  RawServer::Mode mode;
};

TEST(ApiWire, BodyNotReceivedWholeIsOfflineWithoutALine) {
  // The plain cases promise 100 bytes and send 6 or 9. The chunked one sends a complete chunk "{}"
  // but not the closing chunk of size 0, so even text that is whole JSON counts as lost. The 500
  // shows that a lost body outweighs the status: the kind is Offline, not Unavailable.
  const LostBodyCase cases[] = {
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":", RawServer::Mode::Answer},
      {"cut error answer", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{\"error\":", RawServer::Mode::Answer},
      {"stalled", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":", RawServer::Mode::AnswerAndHold},
      {"stalled chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
       RawServer::Mode::AnswerAndHold},
  };
  for (const auto& c : cases) {
    // A new server for each case, since one serves a single connection.
    RawServer server(c.answer, c.mode);
    const auto client = client_for(server.base_url(), {.connect_timeout = 15'000ms, .request_timeout = 300ms});
    LogCapture log;
    const auto result = send_and_read<Probe>(api_request(*client, HttpMethod::Get, "/status", "t"));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, ApiErrorKind::Offline) << c.name;
    // gtest evaluates the streamed text only when the check fails, so front() is reached only when
    // there is an entry.
    EXPECT_TRUE(log.entries().empty()) << c.name << ": " << log.entries().front().message;
  }
}

TEST(ApiWire, RefusedConnectionIsAConnectFailure) {
  int port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The number is read while the socket is still open; leaving the block closes it, and since
    // listen was never called nothing accepts on that port.
    port = ntohs(addr.sin_port);
  }
  const auto client = client_for("http://127.0.0.1:" + std::to_string(port));
  LogCapture log;
  const auto result = send_and_read_value(api_request(*client, HttpMethod::Get, "/status", std::nullopt));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Offline);
  ASSERT_EQ(log.entries().size(), 1u);
  // Same kind and same single line as a time-out before the head; only the word after "request
  // failed:" tells the two apart.
  EXPECT_TRUE(log.entries()[0].message.starts_with("request failed: connect: ")) << log.entries()[0].message;
}

TEST(ApiWire, RedirectIsNotFollowed) {
  RawServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n\r\n");
  const auto client = client_for(server.base_url());
  const auto result = send_and_read_value(api_request(*client, HttpMethod::Get, "/status", "t"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Unavailable);
  // Had the client followed the Location, the result would come from the second address and could
  // not carry this 302.
  EXPECT_EQ(result.error().status, 302);
  EXPECT_EQ(result.error().message, kHost + " ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal.");
}

#ifdef TESSARO_HAVE_DEV_PORTAL

const std::string kStatusPath = "/api/tessaro/v1/status";

// gtest builds a new fixture for each test, so overrides and recorded requests do not carry over
// from one test to the next.
class ApiDevPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_.start("127.0.0.1");
    // The client is made after the start, because its base address comes from the running portal.
    client_ = client_for(portal_.base_url());
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // client_ without a check.
    ASSERT_NE(client_, nullptr);
  }

  // Passing std::nullopt asks for a request without a token; leaving the argument out sends "t".
  ApiRequest status_request(std::optional<std::string_view> token = "t") {
    return api_request(*client_, HttpMethod::Get, "/status", token);
  }

  dev::DevPortal portal_;
  std::shared_ptr<ApiClient> client_;
};

TEST_F(ApiDevPortal, HeadersOfTheDeviceAndNoAuthorizationWithoutToken) {
  portal_.set_override("POST", "/api/tessaro/v1/pair", dev::Override{.status = 200, .body = "{}"});
  ASSERT_TRUE(send_and_read_value(api_request(*client_, HttpMethod::Post, "/pair", std::nullopt)).ok());
  const auto requests = portal_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/tessaro/v1/pair");
  EXPECT_EQ(r.header("X-Tessaro-Version"), "1.1.7");
  EXPECT_EQ(r.header("X-Tessaro-Platform"), "linux");
  EXPECT_EQ(r.header("X-Tessaro-OS"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.header("User-Agent"), "PeloraTessaro/1.1.7 (linux)");
  EXPECT_FALSE(r.has_header("Authorization"));
}

TEST_F(ApiDevPortal, TokenIsSentAsBearer) {
  portal_.set_override("GET", kStatusPath, dev::Override{.status = 200, .body = "{}"});
  ASSERT_TRUE(send_and_read_value(status_request("tok-9")).ok());
  EXPECT_EQ(portal_.requests().at(0).header("Authorization"), "Bearer tok-9");
}

// What the portal answers and the error expected from it. `status` is 0 for the Unauthorized and
// Blocked cases, whose kind already says which status it was.
struct StatusAnswerCase {
  const char* name;
  dev::Override answer;
  ApiErrorKind kind;
  std::uint16_t status;
  std::string message;
};

TEST_F(ApiDevPortal, FailedAnswersByStatus) {
  const std::string unauthorized =
      "Dieser Computer ist nicht mehr mit Ihrem Reisebüro verbunden. Bitte verbinden Sie ihn neu.";
  const std::string refused = kHost + " hat die Anfrage abgelehnt.";
  const std::string unreachable = kHost + " ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal.";
  const std::string busy = kHost + " ist gerade ausgelastet. Wir versuchen es gleich noch einmal.";
  // The portal's own text wins when it has one, and keeps its spaces ("401 padded"); blank, null,
  // empty or unreadable text gives way to a fixed sentence. In the 422 case the text is the first
  // element of an array. 408 and 429 are Unavailable with the "busy" sentence, not Rejected like
  // 404 and 422.
  const StatusAnswerCase cases[] = {
      {"401 blank", {.status = 401, .body = R"({"error":"   "})"}, ApiErrorKind::Unauthorized, 0, unauthorized},
      {"401 padded",
       {.status = 401, .body = R"({"error":"  Neu verbinden.  "})"},
       ApiErrorKind::Unauthorized,
       0,
       "  Neu verbinden.  "},
      {"403",
       {.status = 403, .body = ""},
       ApiErrorKind::Blocked,
       0,
       "Der Zugang Ihres Reisebüros ist derzeit gesperrt."},
      {"403 text", {.status = 403, .body = R"({"error":"Gesperrt."})"}, ApiErrorKind::Blocked, 0, "Gesperrt."},
      {"404 html",
       {.status = 404, .body = "<html><body>Not Found</body></html>", .content_type = "text/html"},
       ApiErrorKind::Rejected,
       404,
       refused},
      {"422 text", {.status = 422, .body = R"(["Code falsch."])"}, ApiErrorKind::Rejected, 422, "Code falsch."},
      {"500", {.status = 500, .body = ""}, ApiErrorKind::Unavailable, 500, unreachable},
      {"304", {.status = 304, .body = ""}, ApiErrorKind::Unavailable, 304, unreachable},
      {"429 unreadable", {.status = 429, .body = "{not json"}, ApiErrorKind::Unavailable, 429, busy},
      {"408", {.status = 408, .body = R"({"error":null})"}, ApiErrorKind::Unavailable, 408, busy},
  };
  for (const auto& c : cases) {
    // Set again for the same route in each round, so the next request gets this case's answer.
    portal_.set_override("GET", kStatusPath, c.answer);
    LogCapture log;
    const auto result = send_and_read<Probe>(status_request());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_TRUE(log.entries().empty()) << c.name;  // a failed status is the caller's to log
  }
}

TEST_F(ApiDevPortal, ThePortalsOwnRefusalOfAMissingToken) {
  const auto result = send_and_read<Probe>(status_request(std::nullopt));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Unauthorized);
  // No override is set here, so the portal words the refusal itself; the test asks only that there
  // is a text, not which.
  EXPECT_FALSE(result.error().message.empty());
}

// An empty body on success reads as JSON null. The any-value reader accepts that, but Probe needs
// an object with "id", so the same answer is then an error that carries status 200 and leaves a
// warning.
TEST_F(ApiDevPortal, EmptySuccessIsNull) {
  portal_.set_override("GET", kStatusPath, dev::Override{.status = 200, .body = ""});
  {
    // The block ends this capture before the next one begins, so the single entry counted below
    // comes from the record read alone.
    LogCapture log;
    EXPECT_TRUE(send_and_read_value(status_request()).ok());
    EXPECT_TRUE(log.entries().empty());
  }
  LogCapture log;
  const auto record = send_and_read<Probe>(status_request());
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().kind, ApiErrorKind::Unavailable);
  EXPECT_EQ(record.error().status, 200);
  EXPECT_EQ(record.error().message, kHost + " hat unerwartet geantwortet. Bitte versuchen Sie es später noch einmal.");
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::Warn);
  EXPECT_EQ(entries[0].target, log_target::kApi);
  EXPECT_TRUE(entries[0].message.starts_with("unexpected answer (200): ")) << entries[0].message;
}

struct BodyCase {
  std::string body;
  bool readable;
};

TEST_F(ApiDevPortal, OneValueAndNothingAfterIt) {
  // An unknown key is skipped, but a repeated one spoils the whole body, although either value
  // alone would do. In the array form the fields are filled by position, so "a" becomes the id.
  const BodyCase cases[] = {
      {R"({"id":"a"})", true},
      {"{\"id\":\"a\"} \n\t", true},  // trailing white space is fine
      {R"({"id":"a"} x)", false},
      {R"({"id":"a"}{"id":"b"})", false},
      {R"({"id":"a","id":"b"})", false},  // a key given twice
      {R"({"id":"a","extra":[1,2]})", true},
      {R"(["a"])", true},  // the array form
  };
  for (const auto& c : cases) {
    portal_.set_override("GET", kStatusPath, dev::Override{.status = 200, .body = c.body});
    LogCapture log;
    const auto result = send_and_read<Probe>(status_request());
    EXPECT_EQ(result.ok(), c.readable) << c.body;
    if (result.ok()) {
      // The value may be read only on this branch; a failed result holds an error in its place.
      EXPECT_EQ(result->id, "a");
    } else {
      EXPECT_EQ(result.error().kind, ApiErrorKind::Unavailable) << c.body;
      EXPECT_TRUE(log.contains(LogLevel::Warn, "unexpected answer (200): ")) << c.body;
    }
  }
  // The any-value reader has the same rule about trailing text.
  portal_.set_override("GET", kStatusPath, dev::Override{.status = 200, .body = "null x"});
  EXPECT_FALSE(send_and_read_value(status_request()).ok());
}

TEST_F(ApiDevPortal, TimeOutBeforeTheHead) {
  // The limits are given when a client is created, so this test makes its own instead of using the
  // fixture's.
  const auto client = client_for(portal_.base_url(), {.connect_timeout = 15'000ms, .request_timeout = 200ms});
  // The portal waits 10 seconds against a limit of 200 ms, so even a slow machine does not let the
  // answer win.
  portal_.set_override("GET", kStatusPath, dev::Override{.status = 200, .body = "{}", .delay_ms = 10'000});
  LogCapture log;
  const auto result = send_and_read_value(api_request(*client, HttpMethod::Get, "/status", "t"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Offline);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, LogLevel::Info);
  EXPECT_TRUE(log.entries()[0].message.starts_with("request failed: timeout: ")) << log.entries()[0].message;
}

TEST_F(ApiDevPortal, CutBodyIsOfflineWithoutALine) {
  portal_.set_override("GET", kStatusPath,
                       dev::Override{.status = 200, .body = R"({"id":"a long enough body"})", .cut_body = true});
  LogCapture log;
  const auto result = send_and_read<Probe>(status_request());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Offline);
  // The head said 200, yet no "unexpected answer" warning may appear: the body was lost on the
  // way, not malformed.
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ApiDevPortal, AssembledBodyIsCompactAndSorted) {
  portal_.set_override("POST", "/api/tessaro/v1/test-booking", dev::Override{.status = 200, .body = "{}"});
  auto request = api_request(*client_, HttpMethod::Post, "/test-booking", "t");
  RequestBody body;
  body["zeta"] = RequestBody{{"y", true}, {"b", nullptr}};
  body["email"] = "büro@example.com";
  body["Alpha"] = 1;
  request.set_json_body(body);
  ASSERT_TRUE(send_and_read_value(request).ok());
  const auto r = portal_.requests().at(0);
  // Keys are ordered by byte value, so the capital in "Alpha" puts it before "email", and the
  // inner object is sorted too. The umlaut travels as UTF-8, not as an escape, and a null member
  // is kept.
  EXPECT_EQ(r.body, R"j({"Alpha":1,"email":"büro@example.com","zeta":{"b":null,"y":true}})j");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(ApiDevPortal, ConcurrentRequestsShareTheClient) {
  portal_.set_override("GET", kStatusPath, dev::Override{.status = 200, .body = R"({"id":"a"})"});
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread builds its own requests and shares just the client and the atomic counter. The
    // locals captured by reference stay valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (send_and_read<Probe>(status_request()).ok()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // 6 threads with 5 requests each make 30; a request sent twice would leave `good` at 30 but show
  // up in this count.
  EXPECT_EQ(portal_.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

#endif  // TESSARO_HAVE_DEV_PORTAL

}  // namespace
}  // namespace tessaro
