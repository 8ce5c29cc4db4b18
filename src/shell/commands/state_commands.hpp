// The commands that read the state and change what belongs to the whole
// computer: get_state, pair, unpair and set_setting. All four run on the
// task pool and reply the whole new AppState (state_reply).
#pragma once

#include <string_view>

#include "platform/process_list.hpp"
#include "portal/pairing.hpp"
#include "shell/commands/commands.hpp"
#include "shell/commands/settings_commands.hpp"

namespace tessaro {

class Core;

// What the bodies take from outside. The defaults are the program's own;
// tests hand in fakes.
struct StateCommandOptions {
  // The pairing's one status round. Empty: a heartbeat_once of its own. The
  // program passes its Heartbeat's round, so the woken heartbeat loop finds
  // the answer fresh instead of asking again at once.
  PairingHeartbeat pairing_round;
  // The process listing of get_state's refresh; null: the system's. Must
  // outlive the core's task pool.
  ProcessLister* lister = nullptr;
  // The login item of set_setting "autostart"; empty: the system's.
  LoginItemSwitch login_item;
};

// The snapshot at once; beside it, on a task of its own, the booking-program
// check (refresh_sources, not forced: skipped within a minute of the last
// scan), which publishes the state itself when it finds a change.
[[nodiscard]] CommandOutcome get_state(Core& core, ProcessLister& lister);

// pair_with_code with `code` as the page sent it; its sentence refuses.
[[nodiscard]] CommandOutcome pair(Core& core, std::string_view code, const PairingHeartbeat& round);

// Gives the pairing up. Never refused: with a token, POST /unpair is sent
// first, and its failure is only logged (INFO "unpair not confirmed by the
// server: {}" with the client's sentence); the computer goes back to the
// guided setup (reset_to_setup) either way and logs INFO "unpaired".
// Blocks for the request: a task of the pool, never the main thread.
[[nodiscard]] CommandOutcome unpair(Core& core);

// apply_setting; its sentence refuses.
[[nodiscard]] CommandOutcome set_setting(Core& core, std::string_view key, bool value,
                                         const LoginItemSwitch& login_item);

// The rows of the four commands.
void register_state_commands(CommandTable& table, StateCommandOptions options = {});

}  // namespace tessaro
