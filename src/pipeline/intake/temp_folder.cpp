#include "pipeline/intake/temp_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

FileOpenFailure failure_of(int err) { return FileOpenFailure{std::generic_category().message(err), err}; }

// `path` made absolute and normal, without a trailing separator.
fs::path normal_form(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// `path` relative to `root` when it lies below it; none when it is `root`
// itself or lies elsewhere.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

TempFolderRules TempFolderRules::of_this_process() {
  return TempFolderRules{temp_dir(), ::geteuid(), ::getegid(), [](const struct stat& st) { return st.st_uid; }};
}

std::optional<TempRoute> route_below_temp_folder(const fs::path& file, const fs::path& temp_folder) {
  const fs::path temp = normal_form(temp_folder);
  const fs::path given = normal_form(file);
  if (!given.has_filename()) return std::nullopt;
  if (auto relative = below(given, temp)) return TempRoute{temp, std::move(*relative)};

  // Reached through a link from elsewhere: the resolved folders are the
  // ones to check. Links at or above the temporary folder are the system's.
  std::error_code ec;
  const fs::path resolved_temp = fs::canonical(temp, ec);
  if (ec) return std::nullopt;
  const fs::path resolved_folder = fs::canonical(given.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path resolved = resolved_folder / given.filename();
  if (auto relative = below(resolved, resolved_temp)) return TempRoute{resolved_temp, std::move(*relative)};
  return std::nullopt;
}

Result<UniqueFd, FileOpenFailure> open_below_temp_folder(const TempRoute& route, const TempFolderRules& rules,
                                                         int flags) {
  UniqueFd dir(::open(route.start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure_of(errno);

  const fs::path name = route.below.filename();
  for (const fs::path& part : route.below.parent_path()) {
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failure_of(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return failure_of(errno);
    if (rules.owner_of(st) != rules.current_uid) return FileOpenFailure{"folder owned by another user", 0};
    dir = std::move(next);
  }

  UniqueFd fd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failure_of(errno);
  return fd;
}

bool others_may_write(const struct stat& folder, const TempFolderRules& rules) {
  if (rules.owner_of(folder) != rules.current_uid) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return true;
  return (folder.st_mode & S_IWGRP) != 0 && folder.st_gid != rules.current_gid;
}

Result<FolderOpen, FileOpenFailure> open_in_watched_folder(const fs::path& file, const TempFolderRules& rules,
                                                           int flags) {
  const fs::path folder = file.parent_path();
  const fs::path name = file.filename();
  if (folder.empty() || name.empty()) return failure_of(ENOENT);
  // The folder as given, links followed: the watched folder's path is the
  // user's choice. What matters is who may write into the folder it names.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure_of(errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return failure_of(errno);
  const bool shared = others_may_write(st, rules);
  UniqueFd fd(::openat(dir.get(), name.c_str(), flags | O_CLOEXEC | (shared ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return failure_of(errno);
  return FolderOpen{std::move(fd), shared};
}

}  // namespace tessaro
