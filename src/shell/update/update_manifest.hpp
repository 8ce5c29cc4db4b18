// The update manifest the portal serves at "{API base}/tessaro/latest.json",
// and the version order the updater compares by.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-03-01T09:15:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// This system's entry under "platforms".
#if defined(__aarch64__)
inline constexpr std::string_view kUpdatePlatform = "linux-aarch64";
#else
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
#endif

struct UpdatePlatformEntry {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // "pub_date"
  std::map<std::string, UpdatePlatformEntry> platforms;
};

template <>
struct JsonRecord<UpdatePlatformEntry> {
  static constexpr std::string_view name = "struct UpdatePlatformEntry";
  static const std::vector<JsonField<UpdatePlatformEntry>>& fields();
};
template <>
struct JsonRecord<UpdateManifest> {
  static constexpr std::string_view name = "struct UpdateManifest";
  static const std::vector<JsonField<UpdateManifest>>& fields();
};

// The strict reading of the manifest; `version` must be a semantic version.
[[nodiscard]] Result<UpdateManifest> parse_update_manifest(std::string_view body);

// A semantic version (semver.org 2.0): MAJOR.MINOR.PATCH, an optional
// "-" pre-release and "+" build metadata; no leading zeros, no "v".
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // its dot-separated identifiers
};

[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence by semver.org: numbers first, a pre-release below its
// release, identifiers compared one by one (numeric ones as numbers and
// below alphanumeric ones); build metadata never counts. False when either
// cannot be read.
[[nodiscard]] bool is_newer_semantic_version(std::string_view candidate, std::string_view reference);

}  // namespace tessaro
