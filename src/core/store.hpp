// The Store: the persisted part of the program's state, and the one write
// protocol and load rule of every JSON file of the data folder.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json_reader.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"

namespace tessaro {

inline constexpr std::size_t kActivityCap = 50;
inline constexpr std::size_t kSkippedCap = 20;
inline constexpr std::size_t kSeenCap = 5000;

// Guarded by the Core's Store lock; every change is written to its file
// while that lock is held.
struct Store {
  std::filesystem::path dir;
  Settings settings;
  std::vector<QueueItem> queue;
  std::deque<ActivityItem> activity;  // newest first
  std::deque<SkippedItem> skipped;    // newest first
  std::deque<std::string> seen;       // oldest first
  std::unordered_set<std::string> seen_set;
  // Keys an intake is taking in right now; memory only. A second intake of
  // the same bytes ends as already handled instead of racing the first for
  // the same working copy and outbox name.
  std::unordered_set<std::string> intake_claims;
};

// Writes `value` as the whole content of `path`: temporary sibling
// ("x.json.tmp"), fsync, rename, fsync of the folder; mode 0600. A failure
// is logged as ERROR "could not write {}: {}" and swallowed.
void save_json(const std::filesystem::path& path, const OrderedJson& value);

// Reads `path` strictly as a T. Unreadable (missing, a folder, no access):
// the default, silently. Unparsable: WARN "{} unreadable ({}), starting
// fresh", the file renamed to "x.json.bad", the default.
template <class T>
[[nodiscard]] T load_json(const std::filesystem::path& path, T fallback);

// Builds the Store from the data folder. Never fails.
[[nodiscard]] Store load_store_files(const std::filesystem::path& dir);

// ---- implementation ----

namespace store_detail {
// The file's bytes, or none when it cannot be read as a regular file.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Logs the warning and moves the file aside to its .json.bad name.
void set_aside(const std::filesystem::path& path, const std::string& reader_error);
}  // namespace store_detail

template <class T>
T load_json(const std::filesystem::path& path, T fallback) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) return fallback;
  auto parsed = read_json<T>(*bytes);
  if (!parsed) {
    store_detail::set_aside(path, parsed.error().detail);
    return fallback;
  }
  return std::move(parsed).value();
}

}  // namespace tessaro
