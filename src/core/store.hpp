// The Store: the persisted part of the program's state, and the one write
// protocol and load rule of every JSON file of the data folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
#include "runtime/result.hpp"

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

// What the holds of the Core's Store lock changed since the last batch went
// to disk. A hold only marks its files; their texts are made once per
// batch, from the Store as it is then, so a burst of changes costs one
// serialisation of each file, not one per change. Memory only, and a copy
// of a Store starts without any.
struct PendingWrites {
  PendingWrites() = default;
  PendingWrites(const PendingWrites&) noexcept {}
  PendingWrites& operator=(const PendingWrites&) noexcept { return *this; }
  ~PendingWrites() = default;

  // True while SharedStore's lock is held: the writers mark their file here
  // instead of writing it at once.
  bool deferring = false;
  // Counts every change marked here; tells a hold whether it changed a
  // file, and a waiter whether a batch already carried its change.
  std::uint64_t generation = 0;
  // By StoreFile.
  std::array<bool, kStoreFileCount> dirty{};
  // By StoreFile: changed without a batch of its own (save_store_file_later);
  // goes with the next batch that writes the file anyway, or a flush.
  std::array<bool, kStoreFileCount> later{};
  // Folders whose new entries must be on disk before this batch's files:
  // the outbox, once a queue item names a copy just moved there.
  std::vector<std::filesystem::path> folders_first;
};

// Held by the Core's Store lock (SharedStore). Every change reaches its
// file with the next batch; SharedStore says when.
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
  // Memory only: the queue came from a queue.json read at the load (not
  // from a missing or unreadable one). An outbox copy that no item names
  // is then one whose item left the queue on disk before its deletion came.
  bool queue_from_file = false;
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

// The writer behind save_settings, save_queue and the others: `file` of
// the Store's folder from the Store's content. Inside a hold of
// SharedStore's lock it is only marked, for the batch after the hold;
// otherwise written at once.
void save_store_file(const Store& store, StoreFile file);
// The same, for a change that needs no write of its own: inside a hold the
// file is only marked, and goes with the next batch that writes it for
// another change (or SharedStore::flush); the hold does not wait for it. A crash
// before then loses only this change, so it is for changes whose loss
// costs nothing but an earlier retry (a postponed upload's due time: a
// queue of thousands would otherwise be written whole for every one).
void save_store_file_later(const Store& store, StoreFile file);
// Inside a hold: `folder` is synced before the batch writes any file
// (durable_copy below made a file there that the change names). Outside a
// hold it is synced at once.
void sync_folder_first(const Store& store, const std::filesystem::path& folder);

// The whole text of `file` from the Store: the JSON writer's pretty form.
[[nodiscard]] std::string store_file_text(const Store& store, StoreFile file);
// seen.json's and queue.json's texts, built directly, byte for byte as the
// JSON writer's pretty form: the seen list of up to 5,000 keys and a queue
// of thousands of documents (offline) are written again with every batch
// that takes a document in, and the general writer costs 15 times as much.
[[nodiscard]] std::string seen_json_text(const std::deque<std::string>& seen);
[[nodiscard]] std::string queue_json_text(const std::vector<QueueItem>& queue);

// One batch of the Store's files: the texts of the marked files, made under
// the lock, to be written without it.
struct StoreBatch {
  // In StoreFile order: queue.json before seen.json.
  std::vector<JsonText> texts;
  std::vector<std::filesystem::path> folders_first;
  [[nodiscard]] bool empty() const;
  // The bytes of its texts.
  [[nodiscard]] std::size_t bytes() const;
};
// Under the Store lock: takes what the holds marked and clears the marks.
[[nodiscard]] StoreBatch take_batch(Store& store);
// Without the lock: the folders first, then every file in StoreFile order
// (queue.json before seen.json), then one sync of the data folder.
void write_batch(const StoreBatch& batch);

// A file made for the Store's sake (an outbox copy) forced to the disk, so
// that a file which names it never names an empty or missing copy; its
// folder entry follows with sync_folder_first. 0, or the errno of the
// call that failed.
[[nodiscard]] int durable_copy(const std::filesystem::path& path);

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
// Test aid: sees every sync of the write protocol before it is made, with
// the path of the file or folder, in the order they are made. Replace it
// only while nothing is written; empty (the default) sees nothing.
using SyncSeen = std::function<void(const std::filesystem::path& path)>;
void observe_syncs(SyncSeen seen);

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
