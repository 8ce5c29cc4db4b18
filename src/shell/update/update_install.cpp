#include "shell/update/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/child_process.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/unique_fd.hpp"

extern char** environ;

namespace tessaro {
namespace fs = std::filesystem;

namespace {

Error invalid(std::string detail) { return Error{ErrorKind::Invalid, {}, std::move(detail)}; }

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;
using DiskWriter = std::unique_ptr<archive, WriteFree>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown libarchive error";
}

// The components of a relative name, "." left out. None for an absolute
// name or one with a ".." component.
std::optional<std::vector<std::string>> inside_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto end = name.find('/');
    const std::string_view part = name.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// The symbolic links unpacked so far, by their components inside the folder.
using LinkMap = std::map<std::vector<std::string>, std::string>;

constexpr int kMaxLinkHops = 40;  // the kernel's own limit

// Where `target`, read from the folder `at` (components inside the folder),
// ends when every link of `links` on the way is followed the way the kernel
// follows it: one component after another, a link's target read from the
// link's own folder. None when the walk leaves the folder or goes round.
std::optional<std::vector<std::string>> resolve_inside(std::vector<std::string> at, std::string_view target,
                                                       const LinkMap& links, int& hops) {
  if (target.starts_with('/')) return std::nullopt;
  while (!target.empty()) {
    const auto end = target.find('/');
    const std::string_view part = target.substr(0, end);
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
      if (const auto link = links.find(at); link != links.end()) {
        if (++hops > kMaxLinkHops) return std::nullopt;
        at.pop_back();
        auto followed = resolve_inside(std::move(at), link->second, links, hops);
        if (!followed) return std::nullopt;
        at = std::move(*followed);
      }
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return at;
}

// Whether the link at `entry` whose target is `target` points at something
// inside the folder, through the links of `links` as well.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target, const LinkMap& links) {
  if (target.empty()) return false;
  int hops = 0;
  return resolve_inside(std::vector<std::string>(entry.begin(), entry.end() - 1), target, links, hops).has_value();
}

// Whether a name inside the folder passes through one of `links` (or is one).
bool passes_a_link(const std::vector<std::string>& parts, const LinkMap& links) {
  std::vector<std::string> prefix;
  for (const auto& part : parts) {
    prefix.push_back(part);
    if (links.contains(prefix)) return true;
  }
  return false;
}

std::string joined(const fs::path& folder, const std::vector<std::string>& parts) {
  fs::path p = folder;
  for (const auto& part : parts) p /= part;
  return p.string();
}

// The entry's data, counted against `most` bytes in all.
Result<void> copy_data(archive* in, archive* out, std::uint64_t most, std::uint64_t& written) {
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return Ok{};
    if (r != ARCHIVE_OK) return invalid(fmt::format("update archive: {}", archive_text(in)));
    if (size > most - written) return invalid(fmt::format("update archive: it unpacks to more than {} bytes", most));
    written += size;
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return Error::io(fmt::format("update archive: {}", archive_text(out)));
    }
  }
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::optional<fs::path> installed_folder_of(const fs::path& executable) {
  std::error_code ec;
  const fs::path exe = fs::canonical(executable, ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  const fs::path folder = exe.parent_path().parent_path();
  if (!fs::is_regular_file(folder / kBundleVersionFile, ec)) return std::nullopt;
  return folder;
}

Result<void> unpack_update_archive(std::string_view archive_bytes, const fs::path& into, const UnpackLimits& limits) {
  ArchiveReader in(archive_read_new());
  DiskWriter out(archive_write_disk_new());
  if (!in || !out) return Error::io("update archive: libarchive could not be set up");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The names are checked and put below `into` here, so the absolute-path
  // flag cannot be given (every name written is absolute); the other two
  // refuse ".." and writing through a symbolic link, also one the archive
  // itself made a moment earlier.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return invalid(fmt::format("update archive: {}", archive_text(in.get())));
  }

  LinkMap links;
  std::size_t entries = 0;
  std::uint64_t written = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return invalid(fmt::format("update archive: {}", archive_text(in.get())));
    if (++entries > limits.max_entries) {
      return invalid(fmt::format("update archive: more than {} entries", limits.max_entries));
    }

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto parts = inside_components(name);
    if (!parts) return invalid(fmt::format("update archive: the entry \"{}\" lies outside the folder", name));
    if (parts->empty()) continue;  // the folder itself ("./")

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      const auto target = inside_components(hardlink);
      if (!target || target->empty() || passes_a_link(*target, links)) {
        return invalid(fmt::format("update archive: the link \"{}\" leads out of the folder", name));
      }
      archive_entry_set_hardlink(entry, joined(into, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target, links)) {
        return invalid(fmt::format("update archive: the link \"{}\" leads out of the folder", name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return invalid(fmt::format("update archive: the entry \"{}\" is neither a file nor a folder", name));
    }
    const la_int64_t declared = archive_entry_size(entry);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > limits.max_bytes - written) {
      return invalid(fmt::format("update archive: it unpacks to more than {} bytes", limits.max_bytes));
    }
    archive_entry_set_pathname(entry, joined(into, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return invalid(fmt::format("update archive: \"{}\": {}", name, archive_text(out.get())));
    }
    if (type == AE_IFLNK && hardlink == nullptr) {
      links[*parts] = archive_entry_symlink(entry);
    } else {
      links.erase(*parts);  // libarchive replaced an earlier link of that name
    }
    if (declared > 0) {
      if (auto copied = copy_data(in.get(), out.get(), limits.max_bytes, written); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Error::io(fmt::format("update archive: \"{}\": {}", name, archive_text(out.get())));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Error::io(fmt::format("update archive: {}", archive_text(out.get())));
  }
  // A link may have been checked before a later one changed where its
  // target leads (x -> y/.. first, y -> . after it): every link again,
  // against all of them.
  for (const auto& [at, target] : links) {
    if (!link_stays_inside(at, target, links)) {
      return invalid(fmt::format("update archive: the link \"{}\" leads out of the folder", joined("", at)));
    }
  }
  return Ok{};
}

Result<void> check_unpacked_folder(const fs::path& folder, std::string_view version) {
  struct stat st {};
  const fs::path exe = folder / kBundleExecutable;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return invalid(fmt::format("the update holds no executable {}", kBundleExecutable));
  }
  const fs::path version_file = folder / kBundleVersionFile;
  if (::lstat(version_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) {
    return invalid(fmt::format("the update holds no {} file", kBundleVersionFile));
  }
  std::ifstream in(version_file, std::ios::binary);
  std::string said(static_cast<std::size_t>(st.st_size), '\0');
  in.read(said.data(), static_cast<std::streamsize>(said.size()));
  said.resize(static_cast<std::size_t>(in.gcount()));
  if (said.ends_with('\n')) said.pop_back();
  if (said != version) {
    return invalid(fmt::format("the update says it is version \"{}\", not {}", said, version));
  }
  return Ok{};
}

Result<std::string> probe_version(const fs::path& executable, Millis timeout) {
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0)
    return Error::io(fmt::format("no pipe for the version check: {}", errno_text(errno)));
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = executable.string();
  std::string flag(kVersionFlag);
  char* const argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  write_end.reset();
  if (spawned != 0) return invalid(fmt::format("it could not be started: {}", errno_text(spawned)));
  // Killed and reaped however this ends, so no probe outlives the check.
  struct Reaper {
    pid_t pid;
    std::optional<int> status;
    ~Reaper() {
      if (status) return;
      ::kill(pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  } child{pid, std::nullopt};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto remaining_ms = [&deadline] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  std::string said;
  constexpr std::size_t kMostSaid = 256;
  while (true) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return invalid(fmt::format("it did not answer within {} s", timeout.count() / 1000));
    char buffer[256];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n), kMostSaid)));
    if (said.size() > kMostSaid) return invalid("it said more than a version");
  }
  // Its output has ended; its end follows at once, or the deadline decides.
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      child.status = status;
      break;
    }
    if (done < 0 && errno != EINTR) return Error::io(fmt::format("the version check: {}", errno_text(errno)));
    if (remaining_ms() == 0) return invalid(fmt::format("it did not end within {} s", timeout.count() / 1000));
    ::usleep(10'000);
  }
  const ExitStatus ended = ExitStatus::from_wait_status(*child.status);
  if (!ended.success()) return invalid(fmt::format("it ended with {}", ended.describe()));
  while (said.ends_with('\n')) said.pop_back();
  return said;
}

fs::path staging_folder_of(const fs::path& installed) {
  return installed.parent_path() / ("." + installed.filename().string() + ".update");
}

fs::path previous_folder_of(const fs::path& installed) {
  return installed.parent_path() / ("." + installed.filename().string() + ".previous");
}

int sync_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno;
  const int e = sync_fd(fd.get());
  return e == EINVAL ? 0 : e;
}

namespace {

// Every file and folder below `folder`, then `folder` itself, so that what
// the exchange puts in place is on the disk before the exchange is. Links
// have nothing of their own to sync: their folder holds them.
Result<void> sync_tree(const fs::path& folder, const std::function<int(const fs::path&)>& sync) {
  std::error_code ec;
  std::vector<fs::path> folders{folder};
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      folders.push_back(it->path());
    } else if (fs::is_regular_file(st)) {
      if (const int e = sync(it->path()); e != 0) {
        return Error::io(fmt::format("could not sync {}: {}", it->path().string(), errno_text(e)));
      }
    }
  }
  if (ec) return Error::io(fmt::format("could not sync {}: {}", folder.string(), ec.message()));
  // The deepest folders first, the folder itself last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (const int e = sync(*it); e != 0) {
      return Error::io(fmt::format("could not sync {}: {}", it->string(), errno_text(e)));
    }
  }
  return Ok{};
}

Result<void> remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return Error::io(fmt::format("{}: {}", folder.string(), ec.message()));
  return Ok{};
}

}  // namespace

Result<InstallOutcome> install_unpacked_update(const fs::path& installed, std::string_view archive,
                                               std::string_view version, const InstallSeams& seams) {
  const auto sync = seams.sync ? seams.sync : std::function<int(const fs::path&)>(sync_path);
  const fs::path fresh = staging_folder_of(installed);
  const fs::path previous = previous_folder_of(installed);
  // What an earlier run left behind: an unfinished staging folder, or the
  // old program of an installation that took effect.
  for (const auto& leftover : {fresh, previous}) {
    if (auto removed = remove_folder(leftover); !removed) return removed.take_error();
  }
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    return Error::io(fmt::format("could not make a folder beside {}: {}", installed.string(), errno_text(errno)));
  }
  const auto discard = [&fresh] {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
  };
  const auto fail = [&discard](Error error) -> Result<InstallOutcome> {
    discard();
    return error;
  };
  const auto stopped = [&seams] { return seams.stop_requested && seams.stop_requested(); };
  const auto abandoned = [] { return Error{ErrorKind::Cancelled, {}, "the program is ending"}; };

  if (auto unpacked = unpack_update_archive(archive, fresh, seams.limits); !unpacked) {
    return fail(unpacked.take_error());
  }
  if (auto checked = check_unpacked_folder(fresh, version); !checked) return fail(checked.take_error());
  if (stopped()) return fail(abandoned());
  // The new program must run here before it may replace the one that does:
  // a file for another machine, a missing module or one that says another
  // version would leave nothing that starts.
  const fs::path exe = fresh / kBundleExecutable;
  auto said = seams.probe ? seams.probe(exe) : probe_version(exe, kVersionProbeTimeout);
  if (!said) return fail(invalid(fmt::format("the update's program does not run here: {}", said.error().detail)));
  if (*said != version) {
    return fail(invalid(fmt::format("the update's program does not run here: it says \"{}\", not {}", *said, version)));
  }
  if (auto synced = sync_tree(fresh, sync); !synced) return fail(synced.take_error());
  if (stopped()) return fail(abandoned());
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    return fail(Error::io(fmt::format("could not exchange {} with the update: {}", installed.string(), errno_text(e))));
  }
  // `fresh` now holds the old program: kept until the new one has started,
  // so that a failed start can go back to it.
  if (::rename(fresh.c_str(), previous.c_str()) != 0) {
    const int e = errno;
    // Exchanged back, so the installed folder is never new without its way back.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) discard();
    return Error::io(fmt::format("could not keep the old program as {}: {}", previous.string(), errno_text(e)));
  }
  InstallOutcome outcome{previous, std::nullopt};
  if (const int e = sync(installed.parent_path()); e != 0) {
    outcome.unsynced = fmt::format("could not sync {}: {}", installed.parent_path().string(), errno_text(e));
  }
  return outcome;
}

Result<void> swap_back_update(const fs::path& installed) {
  const fs::path previous = previous_folder_of(installed);
  if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    return Error::io(fmt::format("could not put {} back: {}", installed.string(), errno_text(errno)));
  }
  (void)sync_path(installed.parent_path());
  // `previous` now holds the program that did not start.
  return remove_folder(previous);
}

std::vector<std::string> remove_installation_leftovers(const fs::path& installed, bool with_previous) {
  std::vector<std::string> removed;
  const std::string staging = staging_folder_of(installed).filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".NAME.update" and the ".NAME.update-XXXXXX" of earlier versions.
    const bool leftover = name == staging || name.starts_with(staging + "-") ||
                          (with_previous && it->path() == previous_folder_of(installed));
    if (!leftover) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    removed.push_back(gone ? fmt::format("{} ({})", it->path().string(), gone.message()) : it->path().string());
  }
  return removed;
}

}  // namespace tessaro
