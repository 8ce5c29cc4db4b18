// What a launch's arguments make the running program do: pairing from the
// command line, and the arguments a second launch hands over.
#pragma once

#include <string>
#include <vector>

namespace tessaro {

struct Core;

// Main thread: a second launch's arguments (program path first). A pairing
// code pairs and nothing else; "--autostart" changes nothing; anything else
// shows the main window, then the named trip and the PDF files.
void on_second_instance(Core& core, const std::vector<std::string>& args);

// Starts pair_from_command_line on the task pool unless already paired.
void handle_pair_argument(Core& core, const std::string& code);

// Task: pairs, then switches "autostart" and "onboarded" on; a failure shows
// the main window so the user can pair by hand.
void pair_from_command_line(Core& core, const std::string& code);

}  // namespace tessaro
