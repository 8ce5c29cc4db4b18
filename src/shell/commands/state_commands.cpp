/*
 * Each command does its work first and then answers with a newly taken snapshot, or with the
 * refusal sentence of the step that failed. Pairing and settings are delegated to the core's own
 * functions, while unpairing talks to the portal here before it resets the computer. Registration
 * fixes the outside parts, the process lister, pairing round and login item, inside the table's
 * handlers.
 */
#include "shell/commands/state_commands.hpp"

#include <optional>
#include <string>

#include "core/core.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/source_scan.hpp"
#include "portal/api.hpp"
#include "shell/commands/state_reply.hpp"

namespace tessaro {

CommandOutcome get_state(Core& core, ProcessLister& lister) {
  // The pool joins its tasks before the core goes, so both references
  // outlive the refresh.
  Core* c = &core;
  ProcessLister* l = &lister;
  (void)core.tasks().spawn([c, l] { refresh_sources(*c, false, *l); });
  // Does not wait for the refresh, so the reply may still show the sources as they were before it.
  return reply_with_state(core);
}

CommandOutcome pair(Core& core, std::string_view code, const PairingHeartbeat& round) {
  // An empty round must not be passed on: the shorter call leaves the choice of round to
  // pair_with_code.
  const std::optional<std::string> refusal = round ? pair_with_code(core, code, round) : pair_with_code(core, code);
  if (refusal) return CommandOutcome::refuse(*refusal);
  return reply_with_state(core);
}

CommandOutcome unpair(Core& core) {
  // Holds its own copy of the token, taken before the reset. A token without a client goes to the
  // branch below, and with no token nothing is sent or logged about the server.
  if (const std::optional<std::string> token = device_token(core); token && core.has_api()) {
    const ApiRequest request = api_request(core.api(), HttpMethod::Post, "/unpair", *token);
    // The portal's word is not needed to give the pairing up here, and a
    // token it no longer accepts is exactly what unpairing forgets anyway:
    // no failure reaches token_rejected.
    if (auto sent = send_and_read_value(request); !sent) {
      log_info(log_target::kPairing, "unpair not confirmed by the server: {}", api_error_message(sent.error()));
    }
  } else if (token) {
    log_info(log_target::kPairing, "unpair not confirmed by the server: {}", api_error_message(ApiError::offline()));
  }
  // Follows the request because that needs the token; it runs whether the request succeeded,
  // failed or was not made.
  reset_to_setup(core);
  log_info(log_target::kPairing, "unpaired");
  return reply_with_state(core);
}

CommandOutcome set_setting(Core& core, std::string_view key, bool value, const LoginItemSwitch& login_item) {
  // A refusal ends the command here, so the page gets the sentence and no state.
  if (auto refusal = apply_setting(core, key, value, login_item)) return CommandOutcome::refuse(*refusal);
  return reply_with_state(core);
}

void register_state_commands(CommandTable& table, StateCommandOptions options) {
  // Chosen once, at registration; the handler keeps the bare pointer, which must stay valid for as
  // long as the table can call it.
  ProcessLister* lister = options.lister != nullptr ? options.lister : &system_process_lister();
  table.add(
      {"get_state", RunOn::Task, {}, [lister](Core& core, const CommandArgs&) { return get_state(core, *lister); }});
  table.add({"pair",
             RunOn::Task,
             {{"code", ArgKind::Text}},
             [round = std::move(options.pairing_round)](Core& core, const CommandArgs& args) {
               return pair(core, args.text("code"), round);
             }});
  table.add({"unpair", RunOn::Task, {}, [](Core& core, const CommandArgs&) { return unpair(core); }});
  table.add({"set_setting",
             RunOn::Task,
             {{"key", ArgKind::Text}, {"value", ArgKind::Flag}},
             [login_item = std::move(options.login_item)](Core& core, const CommandArgs& args) {
               // Decided at each call, so an empty switch falls back to the system's login item.
               return set_setting(core, args.text("key"), args.flag("value"),
                                  login_item ? login_item : system_login_item());
             }});
}

}  // namespace tessaro
