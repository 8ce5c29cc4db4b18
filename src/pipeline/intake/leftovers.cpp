#include "pipeline/intake/leftovers.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/core.hpp"
#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/store.hpp"

namespace tessaro {

namespace fs = std::filesystem;

std::size_t clear_work_folder(const fs::path& work_dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::size_t removed = 0;
  for (const fs::path& entry : entries) {
    std::error_code rec;
    if (fs::remove_all(entry, rec) > 0 && !rec) ++removed;
  }
  return removed;
}

std::size_t release_stranded_outbox_files(Core& core) {
  const fs::path outbox = core.data_dir() / "outbox";
  std::size_t released = 0;
  auto store = core.store().lock();
  std::vector<std::string> stranded;
  std::error_code ec;
  for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_outbox_name(name)) continue;
    const bool named =
        std::any_of(store->queue.begin(), store->queue.end(), [&](const QueueItem& item) { return item.file == name; });
    if (!named) stranded.push_back(name);
  }
  bool forgot = false;
  // With the queue read from its file, a seen key means that its item was
  // on disk and has left it since: the document was sent (or refused) and
  // only the removal of its copy was cut short. The key stays, or the
  // original, still among the recent PDFs of its folder, would be sent a
  // second time.
  const bool keys_stay = store->queue_from_file;
  for (const std::string& name : stranded) {
    const std::string key = name.substr(0, name.size() - std::string_view(".pdf").size());
    if (!keys_stay && store->seen_set.erase(key) > 0) {
      std::erase(store->seen, key);
      forgot = true;
    }
    std::error_code rec;
    fs::remove(outbox / name, rec);
    ++released;
  }
  if (forgot) save_seen(*store);
  return released;
}

std::size_t remember_queued_keys(Core& core) {
  std::size_t remembered = 0;
  auto store = core.store().lock();
  for (const QueueItem& item : store->queue) {
    if (store->seen_set.contains(item.sha256)) continue;
    remember_seen(*store, item.sha256);
    ++remembered;
  }
  if (remembered > 0) save_seen(*store);
  return remembered;
}

LeftoversCleared clean_up_leftovers(Core& core) {
  LeftoversCleared cleared;
  cleared.work_entries = clear_work_folder(core.data_dir() / "work");
  cleared.stranded_outbox = release_stranded_outbox_files(core);
  cleared.queued_unseen = remember_queued_keys(core);
  if (cleared.work_entries > 0 || cleared.stranded_outbox > 0 || cleared.queued_unseen > 0) {
    log_info(log_target::kIntake,
             "left from an earlier run: {} files in work removed, {} outbox files no queued item named, {} queued "
             "documents not yet marked seen",
             cleared.work_entries, cleared.stranded_outbox, cleared.queued_unseen);
  }
  return cleared;
}

}  // namespace tessaro
