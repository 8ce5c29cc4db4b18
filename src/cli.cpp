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
constexpr std::string_view kVersionFlag = "--report-version";
constexpr const char* kDesktopModule = "libpelora-tessaro-desktop.so";

// The desktop module beside the executable (or in the library folder of a
// system install) with `symbol` resolved, loaded with every library it
// needs; none with the reason in `failure`.
void* desktop_symbol(const char* symbol, std::string& failure) {
  auto exe = current_executable();
  if (!exe) {
    failure = exe.error().detail;
    return nullptr;
  }
  const std::filesystem::path dir = exe->parent_path();
  for (const auto& candidate : {dir / kDesktopModule, dir / "../lib/pelora-tessaro" / kDesktopModule}) {
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      failure = dlerror();
      continue;
    }
    if (void* found = dlsym(module, symbol)) return found;  // the module stays loaded until the process ends
    failure = std::string("no ") + symbol + " in " + candidate.string();
  }
  return nullptr;
}

// The updater's check that an unpacked program runs on this computer: the
// module loads (with GTK and WebKit, none of which is started) and says its
// version. Prints only the version, so the caller compares it whole.
int run_version_report() {
  std::string failure;
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(desktop_symbol("tessaro_desktop_version", failure));
  if (!version) {
    std::fprintf(stderr, "Pelora Tessaro could not load its desktop module: %s\n", failure.c_str());
    return 1;
  }
  std::printf("%s\n", version());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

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
    if (first == kVersionFlag) return run_version_report();
  }
  return run(argc, argv);
}

// The desktop program lives in a module of its own beside the executable,
// loaded only here: the text worker, started for every document, must not
// pay for loading the HTTP client, ICU and the rest at every start.
int run(int argc, char** argv) {
  std::string failure;
  using Entry = int (*)(int, char**);
  if (auto entry = reinterpret_cast<Entry>(desktop_symbol("tessaro_desktop_main", failure))) return entry(argc, argv);
  std::fprintf(stderr, "Pelora Tessaro could not start: %s\n", failure.c_str());
  return 1;
}

}  // namespace tessaro
