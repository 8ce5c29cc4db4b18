// What the core needs of the running folder watch. The pipeline's
// FolderWatcher implements it; the core holds one behind its watcher lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace tessaro {

// A switched-on watched folder, as the watcher and the intake need it.
struct EnabledFolder {
  std::filesystem::path path;
  std::string label;
  DocumentOrigin origin = DocumentOrigin::WatchedFolder;
};

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Watches exactly `folders` from now on. Called with the core's watcher
  // lock held; must not take the Store lock.
  virtual void restart_folder_watch(const std::vector<EnabledFolder>& folders) = 0;
  // Paths still settling (the updater's quiet-moment test).
  [[nodiscard]] virtual std::uint64_t pending() const = 0;
};

}  // namespace tessaro
