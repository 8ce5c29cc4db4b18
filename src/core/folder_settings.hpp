// Changes of the watched-folder choice that the settings keep.
#pragma once

#include <string_view>

namespace tessaro {

class Core;

// Switches one optional folder and saves settings.json, then restarts the
// watch and publishes the state. The caller must hold no lock of the core.
void set_optional_folder(Core& core, std::string_view id, bool on);

}  // namespace tessaro
