// The built-in configuration the desktop program starts with: product,
// version, identifier, the pages' content security policy, the updater's
// settings, the package information and what the pages may call of the
// shell itself. Fixed at build time (build_config.hpp); only the updater's
// plain-HTTP permission is added at start-up, from the API base.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// Every HTML page is served with this as its Content-Security-Policy header:
// scripts, styles and fonts from the program's own pages only (no inline
// script), images also from HTTPS, the loopback interface and data
// addresses, and no connection to the network.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' https: http://127.0.0.1:* http://localhost:* data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public-key file, Base64; empty in builds without one
  std::string install_mode = "passive";
  // Manifest and archives may come over plain HTTP: only for an API base on
  // this computer (the dev portal).
  bool allow_plain_http = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string app_id;
  std::string content_security_policy;
  UpdaterSettings updater;
  PackageInfo package;
  // The windows whose pages get the shell functions below, and those
  // functions: listening to events, closing the page's own window and
  // reading the version. The program's own commands need no grant.
  std::vector<std::string> granted_windows;
  std::vector<std::string> granted_shell_functions;
};

// Shell functions a page may call (the bridge's names).
inline constexpr std::string_view kShellListen = "event.listen";
inline constexpr std::string_view kShellCloseWindow = "window.close";
inline constexpr std::string_view kShellAppVersion = "app.version";

// The configuration of this build. Any thread.
[[nodiscard]] AppContext build_app_context();

// Runs `build` on a helper thread with an 8 MiB stack and waits for it, as
// the start-up does before anything else of the desktop. A thread that
// cannot be made ends the process with "unable to create thread with 8MiB
// stack" on standard error; a build that faults (throws) ends it with one
// line on standard error and exit status 101. Never returns otherwise.
[[nodiscard]] AppContext build_app_context_on_helper_thread(
    const std::function<AppContext()>& build = build_app_context);

// Start-up step after the API base is known: a plain-HTTP base on this
// computer (by its parsed host, as the HTTP client reads it) lets the
// updater fetch over plain HTTP; any other base changes nothing.
void apply_api_base(AppContext& context, std::string_view api_base);

// Whether `function` is granted to the page of window `label`.
[[nodiscard]] bool shell_function_granted(const AppContext& context, std::string_view label, std::string_view function);

}  // namespace tessaro
