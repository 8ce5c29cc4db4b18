/*
 * Turns the text of an update manifest into an UpdateManifest and decides whether one version
 * ranks above another. The two field tables tell the JSON reader which keys fill which members,
 * and a manifest is handed on only once its version parses as a semantic version. Comparison
 * parses both texts afresh, then goes from the numeric core to the pre-release identifiers,
 * relying on the forms the parser has already refused.
 */
#include "shell/update/update_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tessaro {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// None for an empty text, a non-digit, a leading zero ("01", though "0" passes) or a value too
// large for 64 bits, which from_chars reports as an error.
std::optional<std::uint64_t> number_of(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers' checks then refuse stray separators.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = s.find(at);
    parts.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return parts;
    s.remove_prefix(end + 1);
  }
}

// <0, 0, >0 as a pre-release identifier sorts below, with, above another.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Comparing lengths first puts "9" below "10", which a plain text comparison would reverse.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros: longer is larger
    return a.compare(b);
  }
  // A numeric identifier sorts below one with a letter or hyphen, so "1" comes before "alpha".
  if (an != bn) return an ? -1 : 1;
  return a.compare(b);
}

}  // namespace

const std::vector<JsonField<UpdatePlatformEntry>>& JsonRecord<UpdatePlatformEntry>::fields() {
  static const std::vector<JsonField<UpdatePlatformEntry>> f = {
      field("url", &UpdatePlatformEntry::url, kRequired),
      field("signature", &UpdatePlatformEntry::signature, kRequired),
  };
  return f;
}

const std::vector<JsonField<UpdateManifest>>& JsonRecord<UpdateManifest>::fields() {
  static const std::vector<JsonField<UpdateManifest>> f = {
      field("version", &UpdateManifest::version, kRequired),
      field("notes", &UpdateManifest::notes),
      field("pub_date", &UpdateManifest::pub_date),
      field("platforms", &UpdateManifest::platforms, kRequired),
  };
  return f;
}

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  auto manifest = read_json<UpdateManifest>(body);
  if (!manifest) {
    Error e = manifest.take_error();
    e.detail = "update manifest: " + e.detail;
    return e;
  }
  if (!parse_semantic_version(manifest->version)) {
    return Error::parse(
        fmt::format("update manifest: \"{}\" is not a semantic version", json_detail::quoted_part(manifest->version)));
  }
  return manifest;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // The build part is cut off first because it may hold a hyphen: in "1.0.0+a-b" the search for
  // '-' below would otherwise find a pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (const auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      // "rc.01" is refused here, which is what lets compare_identifier rank numbers by length.
      if (!identifier_chars(part) || (all_digits(part) && !number_of(part))) return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number_of(core[0]);
  const auto minor = number_of(core[1]);
  const auto patch = number_of(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool is_newer_semantic_version(std::string_view candidate, std::string_view reference) {
  const auto c = parse_semantic_version(candidate);
  const auto r = parse_semantic_version(reference);
  // An unreadable version on either side counts as not newer.
  if (!c || !r) return false;
  if (c->major != r->major) return c->major > r->major;
  if (c->minor != r->minor) return c->minor > r->minor;
  if (c->patch != r->patch) return c->patch > r->patch;
  // With equal cores a release beats its pre-releases: 1.0.0 is newer than 1.0.0-rc.1, and two
  // plain releases are equal, so false.
  if (c->pre_release.empty() || r->pre_release.empty()) return c->pre_release.empty() && !r->pre_release.empty();
  const std::size_t n = std::min(c->pre_release.size(), r->pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int order = compare_identifier(c->pre_release[i], r->pre_release[i]);
    if (order != 0) return order > 0;
  }
  // When the shared identifiers match, the longer list wins: "rc.1" is above "rc".
  return c->pre_release.size() > r->pre_release.size();
}

}  // namespace tessaro
