#include "core/launch_args.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tessaro {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte by byte: only A-Z fold, so a multi-byte character never matches a
// letter of the other text.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The text after the last "." of the last component, or none where the
// component has no extension ("x." has an empty one).
std::optional<std::string_view> path_extension(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot only at the front names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

bool is_deep_link(std::string_view argument) {
  constexpr std::size_t prefix_size = kUrlScheme.size() + 1;
  if (argument.size() < prefix_size) return false;
  return equal_ignoring_ascii_case(argument.substr(0, kUrlScheme.size()), kUrlScheme) &&
         argument[kUrlScheme.size()] == ':';
}

bool document_argument(std::string_view argument) {
  const auto extension = path_extension(argument);
  if (!extension || !equal_ignoring_ascii_case(*extension, "pdf")) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(std::string(argument)), ec);
}

}  // namespace tessaro
