#include "cli.hpp"

#include <cstdio>
#include <string_view>

#include "pipeline/text_worker.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kProbeFlag = "--probe-auftrag";

// The booking program's window reader needs the Java Access Bridge. Its
// further arguments ("--soak N", "--pace") change nothing here.
int run_window_probe(int argc) {
  if (argc < 3) return 64;
  std::fputs("--probe-auftrag reads a Java window through the Access Bridge, which exists on Windows only\n", stderr);
  return 2;
}

}  // namespace

// The two short-lived modes are told apart before anything of the desktop
// program runs: a text worker is started for every document, and must not
// pay for a log, a configuration or the single-instance hand-over.
int cli_main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string_view first = argv[1];
    if (first == kExtractTextFlag) return run_text_worker(argc, argv);
    if (first == kProbeFlag) return run_window_probe(argc);
  }
  return run(argc, argv);
}

int run(int, char**) {
  std::fputs("pelora-tessaro: the desktop program is not built yet\n", stderr);
  return 1;
}

}  // namespace tessaro
