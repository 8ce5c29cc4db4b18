/*
 * Chooses the base URL of the portal's API from the environment and falls back to the built-in
 * one. A value passes the UTF-8 and scheme checks, loses its trailing slashes and, when it is
 * plain HTTP, must also name this computer. For that last test the host comes from libcurl's own
 * URL parser and is then compared as a name, an IPv4 address or a bracketed IPv6 address. Nothing
 * is kept between calls, so each call of api_base_url reads the environment again.
 */
#include "portal/api_base.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>

#include "build_config.hpp"
#include "core/log.hpp"
#include "runtime/text.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// The host as libcurl reads the URL, so that the check and the request agree
// on where the request goes (user names, IPv4 forms such as "127.1", IPv6
// brackets). IPv6 hosts keep their brackets.
std::optional<std::string> url_host(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  // libcurl wants a terminated string, and a view need not end in one: after api_base_from trims
  // the slashes, they still follow the view in memory.
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, TextFree> host(raw);
  return std::string(host.get());
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_loopback_host(const std::string& host) {
  if (equals_ascii_case_insensitive(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool is_loopback_base(std::string_view base) {
  if (!base.starts_with(kHttp)) return false;
  const auto host = url_host(base);
  return host && is_loopback_host(*host);
}

std::string api_base_from(const std::optional<std::string>& env_value) {
  if (!env_value || !is_valid_utf8(*env_value)) return build::DEFAULT_API_BASE;
  std::string_view value(*env_value);
  const bool plain = value.starts_with(kHttp);
  if (!plain && !value.starts_with(kHttps)) return build::DEFAULT_API_BASE;
  // The scheme is checked before the slashes go: "https://" becomes "https:".
  while (value.ends_with('/')) value.remove_suffix(1);
  if (plain && !is_loopback_base(value)) {
    // The host is read again for the log line alone; a user name or password in the value stays
    // out of the log.
    const auto host = url_host(value);
    log_warn(log_target::kApi, "{} ignored: plain HTTP is allowed only to this computer, not to {}; using {}",
             kApiBaseVariable, host && !host->empty() ? *host : std::string("an unreadable address"),
             build::DEFAULT_API_BASE);
    return build::DEFAULT_API_BASE;
  }
  return std::string(value);
}

std::string api_base_url() {
  const char* value = std::getenv(kApiBaseVariable);
  // An unset variable has to become nullopt, as a std::string cannot be built from a null pointer.
  return api_base_from(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace tessaro
