#include "core/watched_folders.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "platform/paths.hpp"
#include "runtime/text.hpp"

namespace tessaro {
namespace {

// A path text taken apart the way folder equality sees it. The views point
// into the path's own text, which must outlive this.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> names;

  bool operator==(const PathParts&) const = default;
};

// Empty names (repeated or trailing separators) and "." names are dropped,
// except a "." that begins a relative path, which stays a name of its own.
PathParts path_parts(std::string_view text) {
  PathParts parts;
  parts.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    const bool leads_relative = !parts.absolute && start == 0;
    if (!name.empty() && (name != "." || leads_relative)) parts.names.push_back(name);
    start = end + 1;
  }
  return parts;
}

// The label of an own folder: its last name, or the whole path when that
// name is no folder name ("/", "x/..", ".").
std::string own_folder_label(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const PathParts parts = path_parts(text);
  if (!parts.names.empty()) {
    const std::string_view last = parts.names.back();
    if (last != "." && last != "..") return utf8_lossy(last);
  }
  return utf8_lossy(text);
}

}  // namespace

bool has_path_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const PathParts full = path_parts(path.native());
  const PathParts head = path_parts(prefix.native());
  if (full.absolute != head.absolute || head.names.size() > full.names.size()) return false;
  return std::equal(head.names.begin(), head.names.end(), full.names.begin());
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  return path_parts(a.native()) == path_parts(b.native());
}

std::vector<DefaultFolder> default_folders() {
  auto home = home_dir();
  if (!home) return {};
  const std::filesystem::path& h = *home;
  // The desktop's own names where it has any (a German one says
  // "Schreibtisch"); the English ones where the user directories name none.
  const UserDirs user = read_user_dirs(h);
  return {
      DefaultFolder{"downloads", user.download.value_or(h / "Downloads"), "Downloads", DocumentOrigin::Downloads},
      DefaultFolder{"desktop", user.desktop.value_or(h / "Desktop"), "Schreibtisch", DocumentOrigin::WatchedFolder},
      DefaultFolder{"documents", user.documents.value_or(h / "Documents"), "Dokumente", DocumentOrigin::WatchedFolder},
      DefaultFolder{"home", h, "Benutzerordner", DocumentOrigin::WatchedFolder},
  };
}

std::vector<FolderCandidate> program_folders(const std::vector<std::unique_ptr<Source>>& sources) {
  std::vector<FolderCandidate> taken;
  for (const auto& source : sources) {
    for (auto& candidate : source->folders()) {
      const bool known = std::any_of(taken.begin(), taken.end(),
                                     [&](const FolderCandidate& t) { return same_path(t.path, candidate.path); });
      if (!known) taken.push_back(std::move(candidate));
    }
  }
  return taken;
}

void push_folder_unique(std::vector<WatchedFolder>& list, WatchedFolder entry) {
  const bool known =
      std::any_of(list.begin(), list.end(), [&](const WatchedFolder& f) { return same_path(f.path, entry.path); });
  if (!known) list.push_back(std::move(entry));
}

std::vector<WatchedFolder> watched_folders(Core& core) {
  // The sources may read the disk or the environment: asked before the
  // Store lock, so no one waits on the lock for them.
  const auto defaults = default_folders();
  auto programs = program_folders(core.sources());

  std::vector<WatchedFolder> list;
  for (auto& p : programs) {
    push_folder_unique(
        list, WatchedFolder{std::move(p.path), std::move(p.label), FolderKind::Program, std::nullopt, true, p.origin});
  }

  auto store = core.store().lock();
  const Settings& s = store->settings;
  for (const auto& d : defaults) {
    const bool on = std::find(s.optional_folders.begin(), s.optional_folders.end(), d.id) != s.optional_folders.end();
    push_folder_unique(list, WatchedFolder{d.path, d.label, FolderKind::Optional, d.id, on, d.origin});
  }
  for (const auto& text : s.watch_folders) {
    std::filesystem::path path(text);
    std::string label = own_folder_label(path);
    push_folder_unique(list, WatchedFolder{std::move(path), std::move(label), FolderKind::Own, std::nullopt, true,
                                           DocumentOrigin::WatchedFolder});
  }
  return list;
}

std::vector<EnabledFolder> enabled_watch_folders(Core& core) {
  std::vector<EnabledFolder> enabled;
  for (auto& f : watched_folders(core)) {
    if (f.on) enabled.push_back(EnabledFolder{std::move(f.path), std::move(f.label), f.origin});
  }
  return enabled;
}

std::vector<EnabledFolder> folders_to_watch(Core& core) {
  if (!is_paired(core)) return {};
  {
    auto store = core.store().lock();
    if (store->settings.paused || !store->settings.auto_import) return {};
  }
  return enabled_watch_folders(core);
}

std::vector<ResolvedFolder> resolve_folders(const std::vector<EnabledFolder>& folders) {
  std::vector<ResolvedFolder> out;
  out.reserve(folders.size());
  for (const EnabledFolder& folder : folders) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(folder.path, ec);
    out.push_back(ResolvedFolder{folder.path, ec ? std::nullopt : std::make_optional(std::move(resolved))});
  }
  return out;
}

void note_watch_rebuild(Core& core, const std::vector<EnabledFolder>& folders) {
  std::vector<ResolvedFolder> resolved = resolve_folders(folders);
  *core.resolved_folders().lock() = std::move(resolved);
}

void restart_watchers(Core& core) {
  // The list first, its Store lock already released: the Store lock and the
  // watch's own lock are never held together, so no order between them can
  // be got wrong elsewhere.
  std::vector<EnabledFolder> folders = folders_to_watch(core);
  note_watch_rebuild(core, folders);
  core.events().restart_folder_watch(folders);
}

WatchedFolderView watched_folder_view(const WatchedFolder& f) {
  return WatchedFolderView{utf8_lossy(f.path.native()), f.label, f.kind, f.id, f.on};
}

}  // namespace tessaro
