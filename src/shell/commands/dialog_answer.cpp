#include "shell/commands/dialog_answer.hpp"

#include <string>
#include <utility>

#include "runtime/text.hpp"

namespace tessaro {
namespace {

// %XX escapes decoded; none for a broken escape or an escaped NUL.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool starts_with_file_scheme(std::string_view text) {
  constexpr std::string_view kScheme = "file:";
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> dialog_answer_path(std::string_view answer) {
  // A NUL would cut the path short where the system reads it: another file.
  if (answer.find('\0') != std::string_view::npos) return std::nullopt;
  if (!answer.empty() && answer.front() == '/') return std::filesystem::path(std::string(answer));
  if (!starts_with_file_scheme(answer)) return std::nullopt;
  std::string_view rest = answer.substr(std::string_view("file:").size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // No host, or "localhost", is this computer; any other host is not.
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment belongs to no file; a "?" or "#" in a name comes
  // escaped.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto decoded = percent_decoded(rest);
  if (!decoded) return std::nullopt;
  return std::filesystem::path(std::move(*decoded));
}

}  // namespace tessaro
