// The portal client: the one ApiClient of the run, the request builder and
// the send-and-read procedure that every request of the program follows.
//
//   auto request = api_request(client, HttpMethod::Get, "/status", token);
//   ApiResult<StatusResponse> status = send_and_read<StatusResponse>(request);
//
// A request makes exactly one attempt and changes no state; callers decide
// what a failure means (go offline, hand over to token_rejected, retry).
// Callers hold no lock of the Core while a request runs. The device token
// never appears in a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"
#include "platform/device_info.hpp"
#include "portal/api_error.hpp"
#include "portal/http_client.hpp"
#include "portal/request_body.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessaro {

inline constexpr std::string_view kApiPrefix = "/api/tessaro/v1";

struct ApiClientOptions {
  Millis connect_timeout{15'000};
  Millis request_timeout{120'000};  // the whole request, the answer body included
};

// "PeloraTessaro/1.1.7 (linux)".
[[nodiscard]] std::string user_agent(const DeviceInfo& device);

class ApiClient {
 public:
  // Fails only when the HTTP client cannot be built.
  [[nodiscard]] static Result<std::shared_ptr<ApiClient>> create(std::string base, DeviceInfo device,
                                                                 ApiClientOptions options = {});

  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const DeviceInfo& device() const { return device_; }
  [[nodiscard]] const std::shared_ptr<HttpClient>& http() const { return http_; }

 private:
  ApiClient(std::string base, DeviceInfo device, std::shared_ptr<HttpClient> http)
      : base_(std::move(base)), device_(std::move(device)), http_(std::move(http)) {}

  std::string base_;
  DeviceInfo device_;
  std::shared_ptr<HttpClient> http_;
};

enum class HttpMethod { Get, Post, Delete };

// A prepared request. Building never fails: a value the HTTP client refuses
// makes the sending fail as a transport failure.
class ApiRequest {
 public:
  // A body assembled key by key: compact, keys in ascending byte order.
  void set_json_body(const RequestBody& body);
  // JSON text written by the caller (a declared record keeps its order).
  void set_json_text(std::string json);
  // Any other body; the multipart upload builds its bytes and boundary
  // elsewhere and hands them over here. Replaces an earlier body.
  void set_body(std::string bytes, std::string content_type);

  [[nodiscard]] const HttpRequest& http_request() const { return request_; }
  [[nodiscard]] const std::string& url() const { return request_.url; }
  [[nodiscard]] const HttpClient& http() const { return *http_; }

 private:
  friend ApiRequest api_request(const ApiClient& client, HttpMethod method, std::string_view path,
                                std::optional<std::string_view> token);
  ApiRequest(std::shared_ptr<HttpClient> http, HttpRequest request)
      : http_(std::move(http)), request_(std::move(request)) {}

  // Keeps the client alive while the request is under way.
  std::shared_ptr<HttpClient> http_;
  HttpRequest request_;
};

// "{base}/api/tessaro/v1{path}" with, in this order, "X-Tessaro-Version",
// "X-Tessaro-Platform", "X-Tessaro-OS" from the client's DeviceInfo, and
// "Authorization: Bearer {token}" only when a token is given.
[[nodiscard]] ApiRequest api_request(const ApiClient& client, HttpMethod method, std::string_view path,
                                     std::optional<std::string_view> token);

// The transport part of the procedure: sends the request and gives a 2xx
// answer with its body ("null" in place of an empty one), else the ApiError:
// Offline when no head arrived (logged at INFO "request failed: {}") or the
// body did not arrive whole (no line); error_from_status for any other status.
[[nodiscard]] ApiResult<HttpAnswer> receive_answer(const ApiRequest& request);

// A 2xx body that the reader refused: logs WARN "unexpected answer ({status}):
// {description}" and gives Unavailable with the unexpected-answer sentence.
[[nodiscard]] ApiError unexpected_answer(std::uint16_t status, const Error& reading);

// The send-and-read procedure. `reader` takes the body text and gives
// Result<T> (read_json<T> and the parse_* readers of the answer records).
template <class T, class Reader>
[[nodiscard]] ApiResult<T> send_and_read(const ApiRequest& request, Reader&& reader) {
  ApiResult<HttpAnswer> answer = receive_answer(request);
  if (!answer) return answer.take_error();
  Result<T> record = std::forward<Reader>(reader)(std::string_view(answer->body));
  if (!record) return unexpected_answer(answer->status, record.error());
  return std::move(record).value();
}

template <class T>
[[nodiscard]] ApiResult<T> send_and_read(const ApiRequest& request) {
  return send_and_read<T>(request, [](std::string_view body) { return read_json<T>(body); });
}

// Any one JSON value, its content not used (/diagnostics, DELETE
// /bookings/{}, /unpair). An empty 2xx body counts as null and is accepted.
[[nodiscard]] ApiResult<Ok> send_and_read_value(const ApiRequest& request);

}  // namespace tessaro
