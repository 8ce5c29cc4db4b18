// The settings screen's update check: the command `check_update` and the
// download it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/commands/commands.hpp"

namespace tessaro {

class Core;
struct UpdaterSlot;

inline constexpr std::string_view kUpdateCheckFailedSentence =
    "Die Suche nach einer neuen Version hat nicht geklappt. Bitte versuchen Sie es später noch einmal.";

// `UpdateCheck`, the command's reply: {"available":true,"version":"1.2.0"}
// or {"available":false,"version":null}.
[[nodiscard]] std::string update_check_json(const std::optional<std::string>& version);

// The body of `check_update`: the version already downloading or staged at
// once; else one check (a failure is logged INFO "manual update check: {}"
// and refused with kUpdateCheckFailedSentence); a newer version starts
// install_update_in_background and is answered without waiting for it.
// Blocks for the check: a task of the core's pool.
[[nodiscard]] CommandOutcome check_update(Core& core, UpdaterSlot& slot);

// A task on the core's pool: download_and_stage_update as the user asked
// it; a failure is logged INFO "update: {}" (target commands).
void install_update_in_background(Core& core, UpdaterSlot& slot);

// Adds `check_update` (no arguments, a task) to `table`; `slot` outlives it.
void register_update_commands(CommandTable& table, UpdaterSlot& slot);

}  // namespace tessaro
