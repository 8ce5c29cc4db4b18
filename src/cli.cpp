#include "cli.hpp"

#include <cstdio>
#include <string_view>

namespace tessaro {

int cli_main(int argc, char** argv) { return run(argc, argv); }

int run(int, char**) {
  std::fputs("pelora-tessaro: the desktop program is not built yet\n", stderr);
  return 1;
}

}  // namespace tessaro
