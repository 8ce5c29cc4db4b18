#include "shell/update/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

// Whether a symbolic link at `entry` (components inside the folder) whose
// target is `target` points at something inside the folder, read the way
// the kernel follows it, one component after another.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> at(entry.begin(), entry.end() - 1);  // the link's own folder
  while (!target.empty()) {
    const auto end = target.find('/');
    const std::string_view part = target.substr(0, end);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

std::string joined(const fs::path& folder, const std::vector<std::string>& parts) {
  fs::path p = folder;
  for (const auto& part : parts) p /= part;
  return p.string();
}

Result<void> copy_data(archive* in, archive* out) {
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return Ok{};
    if (r != ARCHIVE_OK) return invalid(fmt::format("update archive: {}", archive_text(in)));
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

Result<void> unpack_update_archive(std::string_view archive_bytes, const fs::path& into) {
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

  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return invalid(fmt::format("update archive: {}", archive_text(in.get())));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto parts = inside_components(name);
    if (!parts) return invalid(fmt::format("update archive: the entry \"{}\" lies outside the folder", name));
    if (parts->empty()) continue;  // the folder itself ("./")

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      const auto target = inside_components(hardlink);
      if (!target || target->empty()) {
        return invalid(fmt::format("update archive: the link \"{}\" leads out of the folder", name));
      }
      archive_entry_set_hardlink(entry, joined(into, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return invalid(fmt::format("update archive: the link \"{}\" leads out of the folder", name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return invalid(fmt::format("update archive: the entry \"{}\" is neither a file nor a folder", name));
    }
    archive_entry_set_pathname(entry, joined(into, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return invalid(fmt::format("update archive: \"{}\": {}", name, archive_text(out.get())));
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get()); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Error::io(fmt::format("update archive: \"{}\": {}", name, archive_text(out.get())));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Error::io(fmt::format("update archive: {}", archive_text(out.get())));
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

Result<InstallOutcome> install_unpacked_update(const fs::path& installed, std::string_view archive,
                                               std::string_view version) {
  std::string sibling = (installed.parent_path() / ("." + installed.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(sibling.data()) == nullptr) {
    return Error::io(fmt::format("could not make a folder beside {}: {}", installed.string(), errno_text(errno)));
  }
  const fs::path fresh = sibling;
  const auto discard = [&fresh] {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
  };
  // mkdtemp makes the folder 0700; the installed program is everyone's to run.
  ::chmod(fresh.c_str(), 0755);

  if (auto unpacked = unpack_update_archive(archive, fresh); !unpacked) {
    discard();
    return unpacked.take_error();
  }
  if (auto checked = check_unpacked_folder(fresh, version); !checked) {
    discard();
    return checked.take_error();
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    discard();
    return Error::io(fmt::format("could not exchange {} with the update: {}", installed.string(), errno_text(e)));
  }
  // `fresh` now holds the old program.
  InstallOutcome outcome;
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (ec) outcome.leftover = fmt::format("{}: {}", fresh.string(), ec.message());
  return outcome;
}

}  // namespace tessaro
