// Where the portal's API lives for this run: the built-in base, or the value
// of PELORA_TESSARO_API. The same base serves the update manifest and the
// portal pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

inline constexpr const char* kApiBaseVariable = "PELORA_TESSARO_API";

// The base from the environment variable's value (nullopt: not set):
// - not valid UTF-8, or not beginning with "https://" or "http://" (byte
//   for byte, lower case): the built-in base;
// - otherwise the value with every trailing "/" removed, nothing else
//   changed ("https://" alone gives "https:");
// - but a plain-HTTP value is taken only when it names this computer
//   (is_loopback_base); any other is logged at WARN and the built-in base is
//   used, so the device token never travels unencrypted to another host.
[[nodiscard]] std::string api_base_from(const std::optional<std::string>& env_value);

// api_base_from of the process environment.
[[nodiscard]] std::string api_base_url();

// Whether `base` is plain HTTP to this computer: scheme "http://" and a host,
// as the HTTP client parses the URL, that is "localhost" (any letter case),
// an IPv4 address in 127.0.0.0/8 or the IPv6 loopback address (also as an
// IPv4-mapped 127.x address). User names, other names that merely begin
// like a loopback address ("127.0.0.1.example.com") and every other host
// are not. The updater lets such a base fetch over plain HTTP.
[[nodiscard]] bool is_loopback_base(std::string_view base);

}  // namespace tessaro
