#include "shell/dock/dock_commands.hpp"

#include "shell/commands/commands.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/dock_hand_over.hpp"

namespace tessaro {

void register_dock_commands(CommandTable& table) {
  table.add({"dock_view", RunOn::Inline, {}, [](Core& core, const CommandArgs&) {
               return CommandOutcome::reply(dock_view_json(build_dock_state(core)));
             }});
  table.add({"dock_open", RunOn::Inline, {}, [](Core& core, const CommandArgs&) {
               dock_open(core);
               return CommandOutcome::null_reply();
             }});
  table.add({"dock_close", RunOn::Inline, {}, [](Core& core, const CommandArgs&) {
               dock_close(core);
               return CommandOutcome::null_reply();
             }});
  table.add({"dock_fit", RunOn::Inline, {{"height", ArgKind::Number}}, [](Core& core, const CommandArgs& args) {
               dock_fit(core, args.number("height"));
               return CommandOutcome::null_reply();
             }});
  table.add({"dock_keep", RunOn::Inline, {{"documents", ArgKind::Texts}}, [](Core& core, const CommandArgs& args) {
               return CommandOutcome::from_refusal(dock_keep(core, args.texts("documents")));
             }});
  table.add({"dock_send", RunOn::Inline, {{"documents", ArgKind::Texts}}, [](Core& core, const CommandArgs& args) {
               return CommandOutcome::from_refusal(dock_send(core, args.texts("documents")));
             }});
}

}  // namespace tessaro
