// The executable's entry: the first argument alone picks the mode.
#pragma once

namespace tessaro {

// "--extract-text": the PDF text worker; "--probe-auftrag": the window probe
// notice; "--report-version": the desktop module's version, printed once it
// has loaded; anything else starts the desktop program through run().
int cli_main(int argc, char** argv);

// The desktop program.
int run(int argc, char** argv);

}  // namespace tessaro
