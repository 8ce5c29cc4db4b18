#include "portal/api.hpp"

#include <fmt/format.h>

#include <variant>

#include "core/log.hpp"

namespace tessaro {
namespace {

std::string_view method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

void replace_body(HttpRequest& request, std::string bytes, std::string content_type) {
  std::erase_if(request.headers, [](const HttpHeader& h) { return h.name == "Content-Type"; });
  request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(bytes);
}

}  // namespace

std::string user_agent(const DeviceInfo& device) {
  return fmt::format("PeloraTessaro/{} ({})", device.app_version, device.platform);
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string base, DeviceInfo device, ApiClientOptions options) {
  auto http = HttpClient::create(HttpClientOptions{
      .user_agent = user_agent(device),
      .connect_timeout = options.connect_timeout,
      .request_timeout = options.request_timeout,
  });
  if (!http) return http.take_error();
  return std::shared_ptr<ApiClient>(new ApiClient(std::move(base), std::move(device), std::move(http).value()));
}

void ApiRequest::set_json_body(const RequestBody& body) { set_json_text(request_body_text(body)); }

void ApiRequest::set_json_text(std::string json) { replace_body(request_, std::move(json), "application/json"); }

void ApiRequest::set_body(std::string bytes, std::string content_type) {
  replace_body(request_, std::move(bytes), std::move(content_type));
}

ApiRequest api_request(const ApiClient& client, HttpMethod method, std::string_view path,
                       std::optional<std::string_view> token) {
  HttpRequest request;
  request.method = method_text(method);
  request.url = fmt::format("{}{}{}", client.base(), kApiPrefix, path);
  const DeviceInfo& device = client.device();
  request.headers = {
      {"X-Tessaro-Version", device.app_version},
      {"X-Tessaro-Platform", device.platform},
      {"X-Tessaro-OS", device.os_version},
  };
  if (token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
  return ApiRequest(client.http(), std::move(request));
}

ApiResult<HttpAnswer> receive_answer(const ApiRequest& request) {
  HttpOutcome outcome = request.http().perform(request.http_request());
  if (const auto* failure = std::get_if<TransportError>(&outcome)) {
    log_info(log_target::kApi, "request failed: {}", describe_transport_error(*failure));
    return ApiError::offline();
  }
  // A body cut short or timed out: no answer to interpret, and nothing the
  // log would learn beyond what the caller's own handling of Offline says.
  if (std::holds_alternative<BodyLost>(outcome)) return ApiError::offline();

  auto& answer = std::get<HttpAnswer>(outcome);
  if (answer.status < 200 || answer.status > 299) {
    return error_from_status(answer.status, server_text_of(answer.body));
  }
  if (answer.body.empty()) answer.body = "null";
  return std::move(answer);
}

ApiError unexpected_answer(std::uint16_t status, const Error& reading) {
  log_warn(log_target::kApi, "unexpected answer ({}): {}", status, reading.detail);
  return unexpected_answer_error(status);
}

ApiResult<Ok> send_and_read_value(const ApiRequest& request) {
  return send_and_read<Ok>(request, [](std::string_view body) -> Result<Ok> {
    auto tree = parse_json_tree(body);
    if (!tree) return tree.take_error();
    return Ok{};
  });
}

}  // namespace tessaro
