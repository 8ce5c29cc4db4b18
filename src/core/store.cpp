#include "core/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "platform/paths.hpp"
#include "runtime/fd_io.hpp"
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

// Everything but the folder sync: the temporary file written, synced,
// closed and renamed over `path`.
[[nodiscard]] Result<void> write_and_rename(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = sibling(path, ".tmp");
  // O_NOFOLLOW: a link planted under the temporary name must not send our
  // bytes elsewhere.
  UniqueFd fd(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return last_error();
  // The mode of open() applies only to a new file and passes through the
  // umask; activity.json holds customers' e-mail addresses, so the file is
  // 0600 whatever an older temporary file or the umask said.
  if (::fchmod(fd.get(), 0600) != 0) return last_error();
  if (auto r = io_result(write_all(fd.get(), bytes)); !r) return r;
  if (auto r = io_result(sync_fd(fd.get())); !r) return r;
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
  // Renamed but not yet covered by a sync of their folder.
  std::vector<const fs::path*> renamed;
  renamed.reserve(texts.size());
  for (const auto& [path, text] : texts) {
    if (auto r = write_and_rename(path, text); !r) {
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
    const auto r = io_result(sync_folder(folder));
    std::erase_if(renamed, [&](const fs::path* p) {
      if (p->parent_path() != folder) return false;
      if (!r) log_write_failure(*p, r.error());
      return true;
    });
  }
}

void save_json(const fs::path& path, const OrderedJson& value) { save_json_text(path, dump_pretty(value)); }

void save_store_file(const Store& store, StoreFile file, const OrderedJson& value) {
  save_store_text(store, file, dump_pretty(value));
}

void save_store_text(const Store& store, StoreFile file, std::string text) {
  static constexpr std::array<std::string_view, kStoreFileCount> kNames = {"queue.json", "seen.json", "activity.json",
                                                                           "skipped.json", "settings.json"};
  const auto index = static_cast<std::size_t>(file);
  fs::path path = store.dir / kNames[index];
  if (!store.writes.deferring) {
    save_json_text(path, text);
    return;
  }
  store.writes.texts[index].emplace(std::move(path), std::move(text));
  ++store.writes.generation;
}

namespace store_detail {

void replace_open(OpenFile open) { replaced_open.store(open); }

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
  store.queue = checked_queue(load_json(dir / "queue.json", std::vector<QueueItem>{}));
  store.activity = load_json(dir / "activity.json", std::deque<ActivityItem>{});
  store.skipped = load_json(dir / "skipped.json", std::deque<SkippedItem>{});
  store.dir = dir;
  return store;
}

void save_settings(const Store& store) { save_store_file(store, StoreFile::Settings, to_json_value(store.settings)); }

}  // namespace tessaro
