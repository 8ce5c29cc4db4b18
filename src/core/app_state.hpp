// AppState: the one record the pages receive about the program's state
// ("state-changed" and the commands that reply the state), and what the
// tray needs of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {

enum class UpdateState { Idle, Downloading, Ready };

// The updater's status, under its own lock in the core.
struct UpdateStatus {
  UpdateState state = UpdateState::Idle;
  std::optional<std::string> version;
};

struct SourceStatus {
  std::string id;
  std::string label;
  bool installed = false;
  bool running = false;
};

enum class FolderKind { Program, Optional, Own };

// One entry of the watched-folder list as the pages see it.
struct WatchedFolderView {
  std::string path;  // invalid UTF-8 replaced
  std::string label;
  FolderKind kind = FolderKind::Own;
  std::optional<std::string> id;
  bool on = false;
};

struct AgencyView {
  std::string name;
  std::optional<std::string> logo_url;       // "logoUrl"
  std::optional<std::string> contact_email;  // "contactEmail"
};

struct DeviceView {
  std::string name;
};

struct AppState {
  bool paired = false;
  // The guided setup's end as the settings hold it: none when never set,
  // which the pages read as finished; false whenever not paired.
  std::optional<bool> onboarded = false;
  std::optional<AgencyView> agency;
  std::optional<DeviceView> device;
  bool online = true;
  bool paused = false;
  bool autostart = false;
  bool notifications = true;
  std::string version;
  std::optional<std::string> last_transfer_at;  // "lastTransferAt"
  std::uint64_t pending_uploads = 0;            // "pendingUploads"
  std::vector<SourceStatus> sources;
  std::vector<WatchedFolderView> watched_folders;  // "watchedFolders"
  UpdateStatus update;
  // The booking program's window cannot be read on this platform: always
  // null and false.
  std::optional<bool> window_auftrag;   // "windowAuftrag"
  bool window_auftrag_restart = false;  // "windowAuftragRestart"
  bool auto_import = true;              // "autoImport"
  // Whether the desktop shows the tray: false without a tray host (a start
  // at login then shows nothing at all), none when the shell cannot tell.
  std::optional<bool> tray_host;  // "trayHost"
};

// One recent trip offered in the tray menu for copying its trip code.
struct TrayTrip {
  std::string label;
  std::string code;
};

struct TrayModel {
  AppState state;
  std::vector<TrayTrip> trips;  // at most three
};

}  // namespace tessaro
