// The Store: the persisted part of the program's state, and the one write
// protocol and load rule of every JSON file of the data folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"

namespace tessaro {

inline constexpr std::size_t kActivityCap = 50;
inline constexpr std::size_t kSkippedCap = 20;
inline constexpr std::size_t kSeenCap = 5000;

// The five files of the Store, in the order a batch of changes is written:
// queue.json before seen.json, so a key that is seen on disk always has its
// queue entry on disk too (a crash between the two then at worst sends a
// document twice, which the portal answers as a duplicate).
enum class StoreFile : std::uint8_t { Queue, Seen, Activity, Skipped, Settings };
inline constexpr std::size_t kStoreFileCount = 5;

// A file's path and the whole text to write there.
using JsonText = std::pair<std::filesystem::path, std::string>;

// The files a hold of the Core's Store lock changed, as their new texts.
// SharedStore writes them when the hold ends; memory only, and a copy of a
// Store starts without any.
struct PendingWrites {
  PendingWrites() = default;
  PendingWrites(const PendingWrites&) noexcept {}
  PendingWrites& operator=(const PendingWrites&) noexcept { return *this; }
  ~PendingWrites() = default;

  // True while SharedStore's lock is held: the writers leave their text
  // here instead of writing it at once.
  bool deferring = false;
  // Counts every text left here; tells a hold whether it changed a file,
  // and a writer whether a later one already wrote it.
  std::uint64_t generation = 0;
  // The newest text of each file, by StoreFile.
  std::array<std::optional<JsonText>, kStoreFileCount> texts;
};

// Held by the Core's Store lock (SharedStore). Every change is written to
// its file before the thread that made it goes on.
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
  // Memory only: settings.json was there at the load but could not be read
  // or was set aside, so the settings are the defaults for now.
  bool settings_lost = false;
  mutable PendingWrites writes;
};

// Writes `value` as the whole content of `path`: temporary sibling
// ("x.json.tmp"), fsync, rename, fsync of the folder; mode 0600. A failure
// is logged as ERROR "could not write {}: {}" and swallowed.
void save_json(const std::filesystem::path& path, const OrderedJson& value);
// The same for a text already in the pretty form.
void save_json_text(const std::filesystem::path& path, const std::string& text);
// Several texts, each written, synced and renamed in the order given; their
// folder is synced once after the last rename instead of after each. A
// journalling file system keeps the renames in that order across a power
// loss, so queue.json still goes before seen.json.
void save_json_texts(std::span<const JsonText> texts);

// The writer behind save_settings, save_queue and the others: `value` as
// the whole of `file` in the Store's folder. Inside a hold of SharedStore's
// lock the text is kept for the end of the hold; otherwise written at once.
void save_store_file(const Store& store, StoreFile file, const OrderedJson& value);
// The same for a text already in the pretty form.
void save_store_text(const Store& store, StoreFile file, std::string text);

// settings.json from store.settings. The caller holds the Store lock.
void save_settings(const Store& store);

// Reads `path` strictly as a T. Unreadable (missing, a folder, no access):
// the default, silently. Unparsable: WARN "{} unreadable ({}), starting
// fresh", the file renamed to "x.json.bad", the default. `lost`, when given,
// tells whether a file was there whose content the default replaced.
template <class T>
[[nodiscard]] T load_json(const std::filesystem::path& path, T fallback, bool* lost = nullptr);

// A document's key as this program makes it: 64 lower-case hexadecimal
// digits (SHA-256). Stored keys become parts of file names, so a name read
// from a file is trusted only in this form.
[[nodiscard]] bool is_document_key(std::string_view text);
// "{key}.pdf": the name of a document's copy in "outbox", as the intake
// gives it; never a path.
[[nodiscard]] bool is_outbox_name(std::string_view text);

// Builds the Store from the data folder. Never fails. Two rules beyond the
// load rule:
// - a key that seen.json holds more than once is kept once, at the place it
//   was added last;
// - a queue item whose `file` is no outbox name is dropped with a WARN
//   "queue.json: item {n} dropped, its file is not an outbox name" (n
//   counting from 1; the name itself stays out of the log line, it may hold
//   anything): joined to the outbox it could name a file elsewhere that the
//   upload would send and then delete.
// The files on disk stay as they are until their next write.
[[nodiscard]] Store load_store_files(const std::filesystem::path& dir);

// ---- implementation ----

namespace store_detail {
// Test aid: the open() of every write's temporary file and every load. Root
// writes into a read-only folder and reads a file without read permission,
// so a test puts an open here that fails the way those do for everyone
// else. Replace it only while no Store file is being written or loaded;
// none (the default) is ::open.
using OpenFile = int (*)(const char* path, int flags, mode_t mode);
void replace_open(OpenFile open);

// The file's bytes, or none when it cannot be read as a regular file.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Logs the warning and moves the file aside to its .json.bad name.
void set_aside(const std::filesystem::path& path, const std::string& reader_error);
}  // namespace store_detail

template <class T>
T load_json(const std::filesystem::path& path, T fallback, bool* lost) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) {
    std::error_code ec;
    if (lost != nullptr) *lost = std::filesystem::exists(path, ec);
    return fallback;
  }
  auto parsed = read_json<T>(*bytes);
  if (!parsed) {
    store_detail::set_aside(path, parsed.error().detail);
    if (lost != nullptr) *lost = true;
    return fallback;
  }
  return std::move(parsed).value();
}

}  // namespace tessaro
