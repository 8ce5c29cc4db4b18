#include "core/folder_settings.hpp"

#include <algorithm>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "core/watched_folders.hpp"

namespace tessaro {

void set_optional_folder(Core& core, std::string_view id, bool on) {
  {
    auto store = core.store().lock();
    auto& ids = store->settings.optional_folders;
    // An id listed twice (an old or hand-edited file) goes entirely, so
    // "off" really switches the folder off.
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (on) ids.emplace_back(id);
    save_settings(*store);
  }
  log_info(log_target::kCore, "optional folder {} switched {}", id, on ? "on" : "off");
  restart_watchers(core);
  emit_state(core);
}

}  // namespace tessaro
