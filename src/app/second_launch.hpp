// What a second launch's arguments make the running program do.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"

namespace tessaro {

class App;

// Main thread: a second launch's arguments (program path first). A pairing
// code pairs and nothing else; "--autostart" changes nothing; anything else
// shows the main window, then the named trip and the PDF files.
void on_second_instance(App& app, const std::vector<std::string>& args);

// A later launch: hands `args` to the running program and gives the exit
// status. 0 when it took them; else 1, after one line on `err` and a WARN in
// the log, since a launch that ends without a word while its files or its
// pairing code are lost leaves the user guessing.
[[nodiscard]] int hand_over_to_running(const std::vector<std::string>& args, const SingleInstanceOptions& options,
                                       std::FILE* err);

}  // namespace tessaro
