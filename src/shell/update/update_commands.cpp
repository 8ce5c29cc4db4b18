/*
 * Answers an update check from the shared update status if that already names a version, otherwise
 * from a fresh check that may start a download task. That task holds the core and the slot by
 * reference, so both must outlive it.
 */
#include "shell/update/update_commands.hpp"

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "shell/update/updater.hpp"

namespace tessaro {

std::string update_check_json(const std::optional<std::string>& version) {
  OrderedJson reply = OrderedJson::object();
  reply["available"] = version.has_value();
  reply["version"] = version ? OrderedJson(*version) : OrderedJson(nullptr);
  return dump_compact(reply);
}

CommandOutcome check_update(Core& core, UpdaterSlot& slot) {
  // `version` is a copy and the lock's guard ends with this condition, so the status is not locked
  // during the check below.
  if (auto version = core.update_status().lock()->version) return CommandOutcome::reply(update_check_json(version));
  auto checked = check_for_update(core, slot);
  if (!checked) {
    log_info(log_target::kCommands, "manual update check: {}", checked.error().detail);
    return CommandOutcome::refuse(std::string(kUpdateCheckFailedSentence));
  }
  // Two layers: the outer result tells whether the check worked, the inner one whether it found a
  // version.
  if (!*checked) return CommandOutcome::reply(update_check_json(std::nullopt));
  const std::string version = (*checked)->version;
  // The download checks again on its own; the answer does not wait for it.
  if (!core.tasks().spawn([&core, &slot] { install_update_in_background(core, slot); })) {
    log_info(log_target::kCommands, "update: the program is ending, {} is not downloaded", version);
  }
  // Also reached when the spawn was turned down: the reply says that a version exists, not that
  // its download began.
  return CommandOutcome::reply(update_check_json(version));
}

void install_update_in_background(Core& core, UpdaterSlot& slot) {
  if (auto done = download_and_stage_update(core, slot, true); !done) {
    log_info(log_target::kCommands, "update: {}", done.error().detail);
  }
}

void register_update_commands(CommandTable& table, UpdaterSlot& slot) {
  table.add(
      {"check_update", RunOn::Task, {}, [&slot](Core& core, const CommandArgs&) { return check_update(core, slot); }});
}

}  // namespace tessaro
