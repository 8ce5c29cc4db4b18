// An exclusive lock on a file, held for as long as the object lives: the
// process that holds the lock file of a folder owns that folder, and a
// second process finds it taken. The kernel lets the lock go with the
// process, however it ends.
#pragma once

#include <filesystem>
#include <optional>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {

class FolderLock {
 public:
  // Takes the lock on `file` (made, mode 0600, when missing; a link there is
  // not followed). None when another holder has it, in this process or
  // another; an error when the file cannot be opened or locked.
  [[nodiscard]] static Result<std::optional<FolderLock>> try_take(const std::filesystem::path& file);

  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() = default;

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tessaro
