// The reply of the commands that answer with the whole state: the
// pairing, setting and folder commands.
#pragma once

#include "core/app_state.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {

class Core;

// `state` as compact JSON (write_app_state_json), the reply of one call.
[[nodiscard]] CommandOutcome state_reply(const AppState& state);

// A fresh snapshot_state as the reply. Taken after the command's work and
// its publication, so the reply already shows the change. The caller holds
// no lock of the core.
[[nodiscard]] CommandOutcome reply_with_state(Core& core);

}  // namespace tessaro
