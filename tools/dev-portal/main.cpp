// tessaro-dev-portal: the stand-in portal as a program of its own, for
// running the desktop program against it by hand
// (PELORA_TESSARO_API=<base URL> pelora-tessaro).
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "dev_portal.hpp"

namespace {

// Runs a DevPortal from the command line and keeps the process alive until SIGINT or SIGTERM
// arrives. parse_arguments turns the command line into an Arguments value, and main copies the
// pairing code and state file from it into the options that construct the portal. The manifest and
// the cut uploads are set before start(), so the first request already meets them. After start()
// the main thread only waits for a signal, while log lines from the server threads share standard
// output with the banner through out_mutex. The exit status is 2 for a refused argument, 1 for an
// exception and 0 after a signal.
constexpr const char* kUsage =
    "usage: tessaro-dev-portal [--host ADDRESS] [--port N] [--code CODE] [--state FILE] [--manifest FILE]\n"
    "                          [--cut-uploads]\n"
    "  --host      loopback address to listen on (default 127.0.0.1)\n"
    "  --port      port to listen on (default 8787; 0 picks a free one)\n"
    "  --code      the pairing code to accept (default a random one)\n"
    "  --state     keep the portal's state (pairing, trips) in FILE across runs\n"
    "  --manifest  serve FILE as /tessaro/latest.json (default 404)\n"
    "  --cut-uploads  answer every upload with a 200 head and close the connection mid-body\n";

struct Arguments {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string code;
  std::string state;
  std::string manifest;
  bool cut_uploads = false;
};

[[noreturn]] void refuse(const std::string& why) {
  std::cerr << "tessaro-dev-portal: " << why << "\n" << kUsage;
  std::exit(2);
}

// Reads from left to right, so a repeated option keeps its last value and --help ends the program
// as soon as it is reached.
Arguments parse_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--cut-uploads") {
      a.cut_uploads = true;
      continue;
    }
    std::string value;
    // Both spellings are taken: "--port=9000" splits at the first '=', and "--port 9000" consumes
    // the next argument. Without an '=' the npos end makes the whole argument the name.
    const auto eq = arg.find('=');
    const std::string name(arg.substr(0, eq));
    if (eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      refuse("missing value for " + name);
    }
    if (name == "--host") {
      a.host = value;
    } else if (name == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // strtol accepts an empty string as 0, which would pick a free port, hence the separate
      // check. "80x" fails because parsing stops at the x, and a number too large for long is
      // clamped and fails the range test.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) refuse("not a port: " + value);
      a.port = static_cast<int>(port);
    } else if (name == "--code") {
      a.code = value;
    } else if (name == "--state") {
      a.state = value;
    } else if (name == "--manifest") {
      a.manifest = value;
    } else {
      refuse("unknown option " + name);
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse_arguments(argc, argv);
  // Tokens are handed out to whoever connects: never outside this computer.
  if (!tessaro::dev::is_loopback_host(args.host))
    refuse("refusing a host that is not a loopback address: " + args.host);

  // Blocked before any thread starts, so every server thread inherits the
  // mask and the signals reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Static, so that the lambda below can use it without a capture.
  static std::mutex out_mutex;
  tessaro::dev::DevPortalOptions options;
  options.pairing_code = args.code;
  options.state_file = args.state;
  options.log = [](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
  };

  try {
    tessaro::dev::DevPortal portal(options);
    if (!args.manifest.empty()) {
      std::ifstream in(args.manifest, std::ios::binary);
      if (!in) refuse("cannot read " + args.manifest);
      std::stringstream text;
      text << in.rdbuf();
      portal.set_update_manifest(text.str());
    }
    if (args.cut_uploads) tessaro::dev::cut_document_uploads(portal);
    // With port 0 the real port is known only from here on, so the banner is printed afterwards.
    portal.start(args.host, args.port);
    {
      std::lock_guard lock(out_mutex);
      std::cout << "Pelora Tessaro dev portal\n"
                << "  base URL:     " << portal.base_url() << "\n"
                << "  pairing code: " << portal.pairing_code() << "\n"
                << "  run the program with PELORA_TESSARO_API=" << portal.base_url() << "\n"
                << (args.cut_uploads ? "  every upload is cut short after its 200 head (--cut-uploads)\n" : "")
                << std::endl;
    }
    int received = 0;
    // A signal that came during start-up is still pending, so it ends the wait at once.
    sigwait(&signals, &received);
    portal.stop();
  } catch (const std::exception& e) {
    std::cerr << "tessaro-dev-portal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
