// The dock page's six commands, all answered inline by the dispatcher on
// the main thread (they take short locks only; the hand-over runs as a task
// of its own):
//
//   dock_view   {}                         the DockView
//   dock_open   {}                         null
//   dock_close  {}                         null
//   dock_fit    {"height": number}         null
//   dock_keep   {"documents": [texts]}     null, or a refusal sentence
//   dock_send   {"documents": [texts]}     null, or a refusal sentence
//
// The dock's state is handed in by the composition root and outlives the
// table.
#pragma once

namespace tessaro {

class CommandTable;
class DockSlot;

void register_dock_commands(CommandTable& table, DockSlot& dock);

}  // namespace tessaro
