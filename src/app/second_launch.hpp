// What a second launch's arguments make the running program do.
#pragma once

#include <string>
#include <vector>

namespace tessaro {

class App;

// Main thread: a second launch's arguments (program path first). A pairing
// code pairs and nothing else; "--autostart" changes nothing; anything else
// shows the main window, then the named trip and the PDF files.
void on_second_instance(App& app, const std::vector<std::string>& args);

}  // namespace tessaro
