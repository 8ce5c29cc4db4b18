#include "cli.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "pipeline/intake/text_worker.hpp"
#include "runtime/child_process.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kProbeFlag = "--probe-auftrag";
constexpr const char* kDesktopModule = "libpelora-tessaro-desktop.so";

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

// The desktop program lives in a module of its own beside the executable,
// loaded only here: the text worker, started for every document, must not
// pay for loading the HTTP client, ICU and the rest at every start.
int run(int argc, char** argv) {
  std::string failure;
  if (auto exe = current_executable()) {
    const std::filesystem::path dir = exe->parent_path();
    for (const auto& candidate : {dir / kDesktopModule, dir / "../lib/pelora-tessaro" / kDesktopModule}) {
      void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!module) {
        failure = dlerror();
        continue;
      }
      using Entry = int (*)(int, char**);
      auto entry = reinterpret_cast<Entry>(dlsym(module, "tessaro_desktop_main"));
      if (!entry) {
        failure = "no entry point in " + candidate.string();
        continue;
      }
      return entry(argc, argv);  // the module stays loaded until the process ends
    }
  } else {
    failure = exe.error().detail;
  }
  std::fprintf(stderr, "Pelora Tessaro could not start: %s\n", failure.c_str());
  return 1;
}

}  // namespace tessaro
