/*
 * Adds, removes and switches watched folders, settling refusals before anything is changed. A
 * freely chosen folder is stored as a path in the settings, after which the watchers restart and
 * the new state is emitted. A built-in folder is found by its id instead and switched through
 * set_optional_folder, with an access check first when it is being switched on. The dialog and the
 * access check finish elsewhere while the command waits for them, which is why the commands are
 * registered as tasks.
 */
#include "shell/commands/folder_commands.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/core.hpp"
#include "core/folder_settings.hpp"
#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "core/store.hpp"
#include "runtime/channel.hpp"
#include "runtime/text.hpp"
#include "shell/commands/dialog_answer.hpp"
#include "shell/commands/state_reply.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

CommandOutcome refuse(std::string_view sentence) { return CommandOutcome::refuse(std::string(sentence)); }

// The error_code overload does not throw on a file system error: a path that cannot be examined
// simply counts as no folder.
bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The kind of an error as a log line names it: "permission denied", "no
// such file or directory".
std::string error_kind_text(const std::error_code& error) {
  // Only a leading ASCII capital is lowered, so "Permission denied" becomes "permission denied"
  // and the rest stays as the system words it.
  std::string text = error.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string folder_access_sentence(std::string_view label) {
  return fmt::format(
      "Pelora Tessaro darf den Ordner „{}“ nicht lesen. Bitte prüfen Sie die Zugriffsrechte des Ordners und "
      "schalten Sie ihn dann hier ein.",
      label);
}

std::error_code open_folder_for_listing(const fs::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  // errno must be read before another call can overwrite it. The null handle adds none, because
  // unique_ptr does not run closedir for it.
  if (!dir) return {errno, std::generic_category()};
  // Listing is what watching needs; the first entry (or its error) does not
  // change the answer.
  (void)::readdir(dir.get());
  return {};
}

bool probe_folder_access(const fs::path& folder, const FolderOpener& opener) {
  const std::error_code error = opener ? opener(folder) : open_folder_for_listing(folder);
  if (!error) return true;
  log_info(log_target::kMacos, "no access to a watched folder: {}", error_kind_text(error));
  return false;
}

std::optional<std::string> check_folder_access(Core& core, const DefaultFolder& folder, const FolderOpener& opener) {
  if (!is_existing_folder(folder.path)) return std::nullopt;
  // The job gets its own copies of path and opener, so it does not depend on references held by
  // this call.
  auto answer = core.blocking().submit([path = folder.path, opener] { return probe_folder_access(path, opener); });
  auto granted = answer.recv();
  // Both levels must hold: an answer arrived, and it was true. A missing answer and a denied one
  // end in the same sentence.
  if (granted && *granted) return std::nullopt;
  return folder_access_sentence(folder.label);
}

std::optional<DefaultFolder> take_optional_folder(const std::vector<DefaultFolder>& folders, std::string_view id) {
  const auto found = std::find_if(folders.begin(), folders.end(), [&](const DefaultFolder& f) { return f.id == id; });
  if (found == folders.end()) return std::nullopt;
  // Returned as a copy, because callers pass the temporary list from default_folders(), which is
  // gone once their statement ends.
  return *found;
}

CommandOutcome add_watch_folder(Core& core, const FolderOpener& opener) {
  auto [sender, receiver] = OneShot<std::optional<std::string>>::create(core.clock());
  // The shell may drop the callback unrun (the dialog could not be shown,
  // the program is ending): the sender goes with it, and the wait below
  // ends as if the dialog had been cancelled.
  auto shared_sender = std::make_shared<OneShotSender<std::optional<std::string>>>(std::move(sender));
  core.shell().pick_folder(std::string(kFolderDialogTitle), [shared_sender](std::optional<std::string> folder) {
    (void)shared_sender->send(std::move(folder));
  });
  // Gives up this function's own share, so the callback alone keeps the sender alive. If this
  // share stayed, a callback dropped unrun would not release the sender, and the wait below would
  // not end.
  shared_sender.reset();
  auto answer = receiver.recv();
  // The outer optional is empty when the sender vanished, the inner one when the dialog returned
  // no folder. Either way the state is replied unchanged.
  if (!answer || !*answer) return reply_with_state(core);

  const std::optional<fs::path> chosen = dialog_answer_path(**answer);
  if (!chosen || !is_existing_folder(*chosen)) return refuse(kFolderNotWatchable);

  const std::vector<WatchedFolder> listed = watched_folders(core);
  const auto same =
      std::find_if(listed.begin(), listed.end(), [&](const WatchedFolder& f) { return same_path(f.path, *chosen); });
  if (same != listed.end()) {
    // A built-in folder picked in the dialog is switched on, not added a
    // second time; a folder watched already stays as it is.
    if (!same->id) return reply_with_state(core);
    // The listed entry supplies just the id; the access check needs the DefaultFolder with its
    // path and label. If the id is no longer among the defaults, nothing changes.
    const auto folder = take_optional_folder(default_folders(), *same->id);
    if (!folder) return reply_with_state(core);
    // Must come before the switch, so that a refused folder leaves the setting as it was.
    if (auto refusal = check_folder_access(core, *folder, opener)) return CommandOutcome::refuse(*refusal);
    set_optional_folder(core, folder->id, true);
    return reply_with_state(core);
  }

  {
    // The lock covers only the change and its save. The block releases it before the watchers
    // restart and the state is emitted and replied.
    auto store = core.store().lock();
    store->settings.watch_folders.push_back(utf8_lossy(chosen->native()));
    save_settings(*store);
  }
  restart_watchers(core);
  emit_state(core);
  return reply_with_state(core);
}

CommandOutcome remove_watch_folder(Core& core, std::string_view path) {
  const fs::path target{std::string(path)};
  const std::vector<WatchedFolder> listed = watched_folders(core);
  const auto same =
      std::find_if(listed.begin(), listed.end(), [&](const WatchedFolder& f) { return same_path(f.path, target); });
  // Program and optional folders are refused before the store is touched, since only entries of
  // the user's own list can be removed.
  if (same != listed.end() && same->kind == FolderKind::Program) return refuse(kProgramFolderAlwaysWatched);
  if (same != listed.end() && same->kind == FolderKind::Optional) return refuse(kOptionalFolderHasSwitch);
  {
    auto store = core.store().lock();
    auto& own = store->settings.watch_folders;
    // Every stored entry that same_path equates with the target goes, duplicates included. A path
    // that matches none is not refused: the list stays as it is and the usual steps follow.
    own.erase(std::remove_if(own.begin(), own.end(),
                             [&](const std::string& stored) { return same_path(fs::path(stored), target); }),
              own.end());
    save_settings(*store);
  }
  restart_watchers(core);
  emit_state(core);
  return reply_with_state(core);
}

CommandOutcome set_folder(Core& core, std::string_view id, bool on, const FolderOpener& opener) {
  const auto folder = take_optional_folder(default_folders(), id);
  if (!folder) return refuse(kNoSuchOptionalFolder);
  // Only switching on needs read access, so a folder that has since become unreadable can still be
  // switched off.
  if (on) {
    if (auto refusal = check_folder_access(core, *folder, opener)) return CommandOutcome::refuse(*refusal);
  }
  set_optional_folder(core, folder->id, on);
  return reply_with_state(core);
}

void register_folder_commands(CommandTable& table, const FolderOpener& opener) {
  // The opener is captured by copy because the row outlives this call, and the parameter may be a
  // temporary default.
  table.add({"add_watch_folder", RunOn::Task, {}, [opener](Core& core, const CommandArgs&) {
               return add_watch_folder(core, opener);
             }});
  table.add({"remove_watch_folder", RunOn::Task, {{"path", ArgKind::Text}}, [](Core& core, const CommandArgs& args) {
               return remove_watch_folder(core, args.text("path"));
             }});
  table.add({"set_folder",
             RunOn::Task,
             {{"id", ArgKind::Text}, {"on", ArgKind::Flag}},
             [opener](Core& core, const CommandArgs& args) {
               return set_folder(core, args.text("id"), args.flag("on"), opener);
             }});
}

}  // namespace tessaro
