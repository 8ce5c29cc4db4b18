#include "core/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "platform/paths.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace fs = std::filesystem;

namespace {

[[nodiscard]] std::string errno_text(int err) { return std::generic_category().message(err); }

[[nodiscard]] Error last_error() { return Error::io(errno_text(errno)); }

// "settings.json" -> "settings.json.tmp" / "settings.json.bad", same folder.
[[nodiscard]] fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out.replace_extension(path.extension().string() + std::string(suffix));
  return out;
}

std::atomic<store_detail::OpenFile> replaced_open{nullptr};

[[nodiscard]] int open_file(const fs::path& path, int flags, mode_t mode = 0) {
  const store_detail::OpenFile open = replaced_open.load();
  return open != nullptr ? open(path.c_str(), flags, mode) : ::open(path.c_str(), flags, mode);
}

[[nodiscard]] Result<void> io_result(int err) {
  if (err != 0) return Error::io(errno_text(err));
  return Ok{};
}

// Replaced only while nothing is written, so it is read without a lock.
store_detail::SyncSeen& sync_seen() {
  static store_detail::SyncSeen seen;
  return seen;
}

[[nodiscard]] Result<void> synced(int fd, const fs::path& path) {
  if (const auto& seen = sync_seen()) seen(path);
  return io_result(sync_fd(fd));
}

[[nodiscard]] Result<void> synced_folder(const fs::path& folder) {
  if (const auto& seen = sync_seen()) seen(folder);
  return io_result(sync_folder(folder));
}

// The temporary file of `path` created (or truncated) and written, not yet
// synced.
[[nodiscard]] Result<UniqueFd> write_temporary(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = sibling(path, ".tmp");
  // O_NOFOLLOW: a link planted under the temporary name must not send our
  // bytes elsewhere.
  UniqueFd fd(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return last_error();
  // The mode of open() applies only to a new file and passes through the
  // umask; activity.json holds customers' e-mail addresses, so the file is
  // 0600 whatever an older temporary file or the umask said.
  if (::fchmod(fd.get(), 0600) != 0) return last_error();
  if (auto r = io_result(write_all(fd.get(), bytes)); !r) return r.error();
  start_writeback(fd.get());
  return fd;
}

// The written temporary file synced, closed and renamed over `path`.
[[nodiscard]] Result<void> sync_and_rename(const fs::path& path, UniqueFd fd) {
  const fs::path tmp = sibling(path, ".tmp");
  if (auto r = synced(fd.get(), tmp); !r) return r;
  if (!fd.close_now()) return last_error();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return last_error();
  return Ok{};
}

void log_write_failure(const fs::path& path, const Error& error) {
  log_error(log_target::kStore, "could not write {}: {}", path.filename().string(), error.detail);
}

}  // namespace

void save_json_text(const fs::path& path, const std::string& text) {
  const JsonText one[] = {{path, text}};
  save_json_texts(one);
}

void save_json_texts(std::span<const JsonText> texts) {
  // Every file written, and its writeback begun, before the first is
  // synced: the first sync then takes the others' blocks to the disk in
  // the same journal commit, and theirs find little left to do. Each is still synced before its own
  // rename, and the renames keep the order given.
  std::vector<std::optional<UniqueFd>> written;
  written.reserve(texts.size());
  for (const auto& [path, text] : texts) {
    auto fd = write_temporary(path, text);
    if (!fd) {
      log_write_failure(path, fd.error());
      written.emplace_back();
    } else {
      written.emplace_back(std::move(*fd));
    }
  }
  // Renamed but not yet covered by a sync of their folder.
  std::vector<const fs::path*> renamed;
  renamed.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!written[i]) continue;
    const fs::path& path = texts[i].first;
    if (auto r = sync_and_rename(path, std::move(*written[i])); !r) {
      log_write_failure(path, r.error());
    } else {
      renamed.push_back(&path);
    }
  }
  // One sync per folder for all the renames in it, after the last of them:
  // without it a power loss after a rename can bring back the old file, or
  // none at all, although the new one had reached the disk.
  while (!renamed.empty()) {
    const fs::path folder = renamed.front()->parent_path();
    const auto r = synced_folder(folder);
    std::erase_if(renamed, [&](const fs::path* p) {
      if (p->parent_path() != folder) return false;
      if (!r) log_write_failure(*p, r.error());
      return true;
    });
  }
}

void save_json(const fs::path& path, const OrderedJson& value) { save_json_text(path, dump_pretty(value)); }

namespace {

// `text` as a JSON string, byte for byte as the JSON writer writes it:
// valid UTF-8 goes in as it is, with the writer's escapes for the quote, the
// backslash and the control characters; a text that is no valid UTF-8 is
// left to the writer itself, whose replacement of broken sequences is its
// own.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain && !is_valid_utf8(text)) {
    out += dump_pretty(OrderedJson(std::string(text)));
    return;
  }
  out += '"';
  if (plain) {
    out += text;
  } else {
    for (const char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            constexpr std::string_view kHex = "0123456789abcdef";
            out += "\\u00";
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 0xf];
          } else {
            out += c;
          }
      }
    }
  }
  out += '"';
}

template <class Number>
void append_number(std::string& out, Number value) {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 24 characters hold every 64-bit number
  out.append(digits.data(), end);
}

}  // namespace

std::string queue_json_text(const std::vector<QueueItem>& queue) {
  if (queue.empty()) return "[]";
  std::string out;
  // Room for the usual item, so the text of thousands grows without copies.
  out.reserve(2 + queue.size() * 512);
  out += "[\n";
  const auto text_member = [&out](std::string_view key, const std::string& value) {
    out += "    \"";
    out += key;
    out += "\": ";
    append_json_string(out, value);
    out += ",\n";
  };
  const auto number_member = [&out](std::string_view key, auto value) {
    out += "    \"";
    out += key;
    out += "\": ";
    append_number(out, value);
  };
  for (const QueueItem& item : queue) {
    if (&item != &queue.front()) out += ",\n";
    out += "  {\n";
    text_member("id", item.id);
    text_member("sha256", item.sha256);
    text_member("fileName", item.file_name);
    text_member("origin", item.origin);
    text_member("detectedAt", item.detected_at);
    text_member("file", item.file);
    number_member("attempts", item.attempts);
    out += ",\n";
    number_member("nextAttemptAt", item.next_attempt_at);
    out += ",\n";
    if (item.folder) {
      text_member("folder", *item.folder);
    } else {
      out += "    \"folder\": null,\n";
    }
    number_member("fileTime", item.file_time);
    if (item.window_auftrag) {
      out += ",\n    \"windowAuftrag\": ";
      append_json_string(out, *item.window_auftrag);
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

std::string seen_json_text(const std::deque<std::string>& seen) {
  if (seen.empty()) return "[]";
  std::string out;
  out.reserve(2 + seen.size() * 72);
  out += "[\n";
  for (const std::string& key : seen) {
    if (&key != &seen.front()) out += ",\n";
    out += "  ";
    // A key as this program makes it (hexadecimal) goes in as it is; any
    // other text a loaded file held is left to the JSON writer's escaping.
    append_json_string(out, key);
  }
  out += "\n]";
  return out;
}

std::string store_file_text(const Store& store, StoreFile file) {
  switch (file) {
    case StoreFile::Queue: return queue_json_text(store.queue);
    case StoreFile::Seen: return seen_json_text(store.seen);
    case StoreFile::Activity: return dump_pretty(to_json_value(store.activity));
    case StoreFile::Skipped: return dump_pretty(to_json_value(store.skipped));
    case StoreFile::Settings: return dump_pretty(to_json_value(store.settings));
  }
  return {};
}

namespace {

constexpr std::array<std::string_view, kStoreFileCount> kStoreFileNames = {"queue.json", "seen.json", "activity.json",
                                                                           "skipped.json", "settings.json"};

fs::path store_file_path(const Store& store, StoreFile file) {
  return store.dir / kStoreFileNames[static_cast<std::size_t>(file)];
}

constexpr std::array<StoreFile, kStoreFileCount> kStoreFiles = {StoreFile::Queue, StoreFile::Seen, StoreFile::Activity,
                                                                StoreFile::Skipped, StoreFile::Settings};

}  // namespace

void save_store_file(const Store& store, StoreFile file) {
  if (!store.writes.deferring) {
    save_json_text(store_file_path(store, file), store_file_text(store, file));
    return;
  }
  store.writes.dirty[static_cast<std::size_t>(file)] = true;
  ++store.writes.generation;
}

void save_store_file_later(const Store& store, StoreFile file) {
  if (!store.writes.deferring) {
    save_store_file(store, file);
    return;
  }
  store.writes.later[static_cast<std::size_t>(file)] = true;
}

void sync_folder_first(const Store& store, const fs::path& folder) {
  if (!store.writes.deferring) {
    if (auto r = synced_folder(folder); !r) log_write_failure(folder, r.error());
    return;
  }
  auto& folders = store.writes.folders_first;
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  ++store.writes.generation;
}

bool StoreBatch::empty() const { return folders_first.empty() && texts.empty(); }

std::size_t StoreBatch::bytes() const {
  std::size_t n = 0;
  for (const auto& [path, text] : texts) n += text.size();
  return n;
}

StoreBatch take_batch(Store& store) {
  StoreBatch batch;
  PendingWrites& writes = store.writes;
  const std::array<bool, kStoreFileCount> files = std::exchange(writes.dirty, {});
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    if (files[i]) writes.later[i] = false;
  }
  batch.folders_first = std::exchange(writes.folders_first, {});
  // The texts themselves, made here: the direct writers cost about what a
  // copy of the queue's thousands of items would, and a copy would be made,
  // written out and freed again for every batch.
  for (StoreFile file : kStoreFiles) {
    if (!files[static_cast<std::size_t>(file)]) continue;
    batch.texts.emplace_back(store_file_path(store, file), store_file_text(store, file));
  }
  return batch;
}

void write_batch(const StoreBatch& batch) {
  // An outbox copy's name reaches the disk before the queue that names it.
  for (const fs::path& folder : batch.folders_first) {
    if (auto r = synced_folder(folder); !r) log_write_failure(folder, r.error());
  }
  save_json_texts(batch.texts);
}

int durable_copy(const fs::path& path) {
  UniqueFd fd(open_file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno;
  if (const auto& seen = sync_seen()) seen(path);
  return sync_fd(fd.get());
}

namespace store_detail {

void replace_open(OpenFile open) { replaced_open.store(open); }

void observe_syncs(SyncSeen seen) { sync_seen() = std::move(seen); }

std::optional<std::string> read_whole_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO under a file's name must not hang the start.
  const UniqueFd fd(open_file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (read_up_to(fd.get(), UINT64_MAX, bytes) != 0) return std::nullopt;
  return bytes;
}

void set_aside(const fs::path& path, const std::string& reader_error) {
  log_warn(log_target::kStore, "{} unreadable ({}), starting fresh", path.filename().string(), reader_error);
  const fs::path bad = sibling(path, ".bad");
  // A failed rename leaves the file in place; the next write replaces it.
  (void)::rename(path.c_str(), bad.c_str());
}

}  // namespace store_detail

bool is_document_key(std::string_view text) {
  constexpr std::size_t kKeyLength = 64;
  return text.size() == kKeyLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_outbox_name(std::string_view text) {
  constexpr std::string_view kSuffix = ".pdf";
  return text.ends_with(kSuffix) && is_document_key(text.substr(0, text.size() - kSuffix.size()));
}

namespace {

// Drops the items whose outbox file name would lead out of the outbox.
std::vector<QueueItem> checked_queue(std::vector<QueueItem> loaded) {
  std::vector<QueueItem> queue;
  queue.reserve(loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (is_outbox_name(loaded[i].file)) {
      queue.push_back(std::move(loaded[i]));
    } else {
      log_warn(log_target::kStore, "queue.json: item {} dropped, its file is not an outbox name", i + 1);
    }
  }
  return queue;
}

// Each key once, where it was added last; `set` gets every key. A key held
// twice would leave the set when the cap forgets its older place, while the
// newer one stays in the list: the document would count as new again.
std::deque<std::string> unique_seen(std::deque<std::string> loaded, std::unordered_set<std::string>& set) {
  set.reserve(loaded.size());
  std::deque<std::string> seen;
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    if (set.insert(*it).second) seen.push_front(std::move(*it));
  }
  return seen;
}

}  // namespace

Store load_store_files(const fs::path& dir) {
  // Failures are ignored: the files then cannot be read and take their
  // defaults, and the first write reports what is wrong.
  (void)ensure_private_dir(dir);
  ::mkdir((dir / "outbox").c_str(), 0700);

  Store store;
  store.seen = unique_seen(load_json(dir / "seen.json", std::deque<std::string>{}), store.seen_set);
  store.settings = load_json(dir / "settings.json", Settings{}, &store.settings_lost);
  bool queue_lost = false;
  std::error_code ec;
  const bool queue_there = fs::is_regular_file(dir / "queue.json", ec);
  store.queue = checked_queue(load_json(dir / "queue.json", std::vector<QueueItem>{}, &queue_lost));
  store.queue_from_file = queue_there && !queue_lost;
  store.activity = load_json(dir / "activity.json", std::deque<ActivityItem>{});
  store.skipped = load_json(dir / "skipped.json", std::deque<SkippedItem>{});
  store.dir = dir;
  return store;
}

void save_settings(const Store& store) { save_store_file(store, StoreFile::Settings); }

}  // namespace tessaro
