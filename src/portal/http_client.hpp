// The one HTTP client of the program, on libcurl: TLS with the system trust
// store, proxies from the environment (http_proxy, https_proxy, no_proxy),
// redirects never followed, only http and https. DNS answers and TLS
// sessions are shared by every request; connections are kept in a pool of
// curl handles and reused.
//
// Thread-safe: any number of threads may call perform() at once. No lock is
// held while a request is under way; the pool's lock is taken only to take
// or give back a handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

struct HttpClientOptions {
  std::string user_agent;
  Millis connect_timeout{15'000};   // to establish the connection
  Millis request_timeout{120'000};  // the whole request, the answer body included
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// A transfer slower than `bytes_per_second` for `time` (whole seconds) fails.
struct LowSpeedLimit {
  long bytes_per_second = 0;
  Millis time{0};
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "DELETE"
  std::string url;
  // Sent in this order, after the ones the client adds itself (Host,
  // User-Agent, Accept). A value with a control character (other than a
  // tab) is never sent: the request fails before it leaves.
  std::vector<HttpHeader> headers;
  // Sent as is; its Content-Type belongs in `headers`. A POST without a body
  // sends an empty one.
  std::optional<std::string> body;
  // The whole request may take this long; none: the client's request_timeout;
  // 0: no limit on the total time (then give `low_speed`).
  std::optional<Millis> timeout;
  // Fails a transfer that stalls, whatever its total time; none: no such limit.
  std::optional<LowSpeedLimit> low_speed;
  // An answer body beyond this many bytes fails the transfer (a declared
  // length beyond it before any byte is read); none: the client's limit for
  // the portal's JSON answers. Never more than this is held in memory.
  std::optional<std::size_t> max_body_bytes;
};

// A failure of libcurl: its result code and its own description.
struct TransportError {
  int curl_code = 0;  // a CURLcode
  std::string description;
};

// "{kind}: {description}": the kind is "timeout" for a time-out, "connect"
// for a failure to establish the connection (name lookup, refused
// connection, proxy, TLS handshake and certificate), "other" otherwise.
[[nodiscard]] std::string describe_transport_error(const TransportError& error);

// A whole answer.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// The answer's head arrived, its body did not come completely.
struct BodyLost {
  std::uint16_t status = 0;
  TransportError error;
};

// No answer head: TransportError; head but no whole body: BodyLost.
using HttpOutcome = std::variant<HttpAnswer, TransportError, BodyLost>;

class HttpClient {
 public:
  // Fails only when libcurl cannot be set up.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One attempt, never retried. Blocks the calling thread until the answer
  // is read whole, a time-out passes or the transfer fails.
  [[nodiscard]] HttpOutcome perform(const HttpRequest& request) const;

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared);

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace tessaro
