/*
 * Serialises a state into one string and moves it into the reply; the convenience form takes the
 * snapshot itself.
 */
#include "shell/commands/state_reply.hpp"

#include <string>

#include "core/snapshot.hpp"

namespace tessaro {

CommandOutcome state_reply(const AppState& state) {
  std::string out;
  out.reserve(128);
  write_app_state_json(state, out);
  return CommandOutcome::reply(std::move(out));
}

CommandOutcome reply_with_state(Core& core) { return state_reply(snapshot_state(core)); }

}  // namespace tessaro
