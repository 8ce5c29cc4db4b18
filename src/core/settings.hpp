// Settings: the record of settings.json, with its nested records. Defaults
// are the member initialisers; one field table per record drives reading and
// writing (see settings_json.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {

struct Agency {
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> logo_url;       // "logoUrl"
  std::optional<std::string> contact_email;  // "contactEmail"
};

struct Device {
  std::optional<std::string> id;
  std::string name;
};

// The agency's keyword lists for document recognition.
struct Markers {
  std::vector<std::string> booking;
  std::vector<std::string> agency;
  std::vector<std::string> travel;
  std::vector<std::string> non_travel;  // "nonTravel"
};

struct Stats {
  std::uint64_t pdf_seen = 0;  // "pdfSeen"
  std::uint64_t recognized = 0;
  std::uint64_t unrecognized = 0;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t window_looked = 0;    // "windowLooked"
  std::uint64_t window_read = 0;      // "windowRead"
  std::uint64_t containers_sent = 0;  // "containersSent"
};

struct FolderStats {
  std::uint64_t seen = 0;
  std::uint64_t recognized = 0;
  std::uint64_t sent = 0;
};

// What the set-up of the booking program's window bridge changed in the
// user's ".accessibility.properties". Nothing in this build sets it; it is
// read, kept and written back.
struct Change {
  bool created_file = false;  // "createdFile"
  bool added_line = false;    // "addedLine"
  bool appended = false;
  bool added_magnifier = false;  // "addedMagnifier"
};

inline constexpr std::uint64_t kDefaultMaxFileBytes = 15'728'640;  // 15 MiB

struct Settings {
  std::optional<Agency> agency;
  std::optional<Device> device;
  bool paused = false;
  bool notifications = true;
  bool autostart = false;
  std::optional<bool> onboarded;              // only false counts as unfinished
  std::vector<std::string> watch_folders;     // "watchFolders"
  std::vector<std::string> optional_folders;  // "optionalFolders"
  Markers markers;
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;  // "maxFileBytes"
  std::optional<std::string> last_transfer_at;          // "lastTransferAt", RFC 3339
  std::optional<std::string> last_diagnostics_at;       // "lastDiagnosticsAt", RFC 3339
  Stats stats;
  std::map<std::string, FolderStats> folder_stats;  // "folderStats", keyed by folder path
  bool resume_hidden = false;                       // "resumeHidden"
  std::optional<std::string> installing_update;     // "installingUpdate"
  std::optional<std::string> failed_update;         // "failedUpdate"
  bool window_auftrag = true;                       // "windowAuftrag"
  std::optional<Change> bridge_change;              // "bridgeChange"
  bool bridge_restart = false;                      // "bridgeRestart"
  bool auto_import = true;                          // "autoImport"
};

}  // namespace tessaro
