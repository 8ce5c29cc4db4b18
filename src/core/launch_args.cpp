/*
 * Turns the words of a command line into launch options, and passes a trip on to the page.
 * parse_launch_args looks through the words for a deep link before it reads anything else, and a
 * link ends the parse; only without one are options and PDF paths collected. Links and ids are
 * judged by their text alone, while document_argument also asks the file system.
 */
#include "core/launch_args.hpp"

#include "core/core.hpp"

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
  // For "/a/b.PDF//" this cut leaves "/a/b.PDF", then the name "b.PDF" and the extension "PDF". An
  // empty path or one of slashes alone has no component to look at.
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." stands at index 1, so the front-dot test below would not catch it.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot only at the front names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

bool is_deep_link(std::string_view argument) {
  constexpr std::size_t kPrefixSize = kUrlScheme.size() + 1;
  if (argument.size() < kPrefixSize) return false;
  return equal_ignoring_ascii_case(argument.substr(0, kUrlScheme.size()), kUrlScheme) &&
         argument[kUrlScheme.size()] == ':';
}

bool document_argument(std::string_view argument) {
  const auto extension = path_extension(argument);
  if (!extension || !equal_ignoring_ascii_case(*extension, "pdf")) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(std::string(argument)), ec);
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The trip a deep link names, or none.
std::optional<std::string> trip_of_link(std::string_view link) {
  std::string_view rest = link.substr(kUrlScheme.size() + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  constexpr std::string_view kTrip = "trip/";
  if (rest.substr(0, kTrip.size()) != kTrip) return std::nullopt;
  rest.remove_prefix(kTrip.size());
  if (!is_valid_id(rest)) return std::nullopt;
  return std::string(rest);
}

}  // namespace

LaunchOptions parse_launch_args(const std::vector<std::string>& args) {
  LaunchOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_deep_link(args[i])) {
      // A link without a valid trip still ends the parse, with the other options at their
      // defaults.
      options.trip = trip_of_link(args[i]);
      return options;
    }
  }
  constexpr std::string_view kPairEq = "--pair=";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--autostart") {
      options.autostart = true;
    } else if (a == "--pair") {
      if (i + 1 < args.size()) {
        // Takes the next word whatever it looks like, and steps past it so that the loop does not
        // read it again.
        options.pair = args[++i];
      } else {
        options.pair.reset();
      }
    } else if (a.rfind(kPairEq, 0) == 0) {
      options.pair = a.substr(kPairEq.size());
    } else if (document_argument(a)) {
      options.files.emplace_back(a);
    }
  }
  return options;
}

void remember_trip_and_notify(Core& core, const std::string& trip) {
  *core.pending_trip().lock() = trip;
  // Sent after the trip is stored, because the event carries no trip and a page that reacts to it
  // must find the new one.
  core.shell().emit_all("show-trip", "null");
}

}  // namespace tessaro
