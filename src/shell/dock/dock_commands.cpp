/*
 * Makes the dock's operations callable by name from the command table. Handlers run inline, pass
 * their arguments on and wrap the outcome: dock_view answers with the JSON view, dock_open,
 * dock_close and dock_fit answer null, and dock_keep and dock_send turn what they return into a
 * reply through from_refusal.
 */
#include "shell/dock/dock_commands.hpp"

#include "shell/commands/commands.hpp"
#include "shell/dock/dock.hpp"
#include "shell/dock/dock_hand_over.hpp"

namespace tessaro {

// The handlers capture `dock` by reference, so the slot must outlive every call made through the
// table.
void register_dock_commands(CommandTable& table, DockSlot& dock) {
  table.add({"dock_view", RunOn::Inline, {}, [&dock](Core& core, const CommandArgs&) {
               return CommandOutcome::reply(dock_view_json(build_dock_state(core, dock)));
             }});
  // The null reply also covers an open that was refused; the page learns of a change from the
  // "dock" event.
  table.add({"dock_open", RunOn::Inline, {}, [&dock](Core& core, const CommandArgs&) {
               dock_open(core, dock);
               return CommandOutcome::null_reply();
             }});
  table.add({"dock_close", RunOn::Inline, {}, [&dock](Core& core, const CommandArgs&) {
               dock_close(core, dock);
               return CommandOutcome::null_reply();
             }});
  table.add({"dock_fit", RunOn::Inline, {{"height", ArgKind::Number}}, [&dock](Core& core, const CommandArgs& args) {
               dock_fit(core, dock, args.number("height"));
               return CommandOutcome::null_reply();
             }});
  table.add({"dock_keep", RunOn::Inline, {{"documents", ArgKind::Texts}}, [&dock](Core& core, const CommandArgs& args) {
               return CommandOutcome::from_refusal(dock_keep(core, dock, args.texts("documents")));
             }});
  table.add({"dock_send", RunOn::Inline, {{"documents", ArgKind::Texts}}, [&dock](Core& core, const CommandArgs& args) {
               return CommandOutcome::from_refusal(dock_send(core, dock, args.texts("documents")));
             }});
}

}  // namespace tessaro
