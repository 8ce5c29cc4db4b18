// The program's log: records (level, target, message) become lines of the
// log file "tessaro.log" in the log folder. Nothing goes to stdout/stderr.
//
// Any thread may log; each record's line is written whole, with one write()
// under one lock, so lines of different records never interleave.
//
// The file is moved aside before a write would take a non-empty file past
// kLogSizeLimit (and at start when it already holds that much), to
// "tessaro_YYYY-MM-DD_HH-MM-SS.log" in UTC; only the kMovedAsideKept newest
// moved-aside files are kept.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace tessaro {

inline constexpr std::string_view kLogFileName = "tessaro.log";
inline constexpr std::uint64_t kLogSizeLimit = 524'288;
inline constexpr std::size_t kMovedAsideKept = 3;

enum class LogLevel { Error, Warn, Info, Debug, Trace };

[[nodiscard]] std::string_view log_level_name(LogLevel level);

// Targets of the program's own records.
namespace log_target {
inline constexpr std::string_view kLib = "pelora_tessaro_lib";
inline constexpr std::string_view kCore = "pelora_tessaro_lib::core";
inline constexpr std::string_view kStore = "pelora_tessaro_lib::store";
inline constexpr std::string_view kQueue = "pelora_tessaro_lib::queue";
inline constexpr std::string_view kIntake = "pelora_tessaro_lib::intake";
inline constexpr std::string_view kWatcher = "pelora_tessaro_lib::watcher";
inline constexpr std::string_view kApi = "pelora_tessaro_lib::api";
inline constexpr std::string_view kPairing = "pelora_tessaro_lib::pairing";
inline constexpr std::string_view kHeartbeat = "pelora_tessaro_lib::heartbeat";
inline constexpr std::string_view kDiagnostics = "pelora_tessaro_lib::diagnostics";
inline constexpr std::string_view kBooking = "pelora_tessaro_lib::booking";
inline constexpr std::string_view kMacos = "pelora_tessaro_lib::macos";
inline constexpr std::string_view kAutostart = "pelora_tessaro_lib::autostart";
inline constexpr std::string_view kCommands = "pelora_tessaro_lib::commands";
inline constexpr std::string_view kTray = "pelora_tessaro_lib::tray";
inline constexpr std::string_view kContainerWatch = "pelora_tessaro_lib::container_watch";
inline constexpr std::string_view kOpenWith = "pelora_tessaro_lib::open_with";
inline constexpr std::string_view kWindowAuftrag = "pelora_tessaro_lib::window_auftrag";

// Library layers held at warning and above: their records at information
// level are per-request and per-event chatter. Each covers itself and every
// target beneath it as a module path ("http", "http::client"; not "httpx").
//   kHttp        our HTTP client's transport layer (connections, TLS, proxies)
//   kCurl        libcurl's own messages, forwarded from its debug callback
//   kFileEvents  the file-system notification layer (event streams, watches)
//   kInotify     the Linux inotify back end beneath it
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kCurl = "curl";
inline constexpr std::string_view kFileEvents = "notify";
inline constexpr std::string_view kInotify = "inotify";
inline constexpr std::array<std::string_view, 4> kQuietLayers = {kHttp, kCurl, kFileEvents, kInotify};
}  // namespace log_target

// Whether a record of this level and target reaches the log file: ERROR,
// WARN and INFO, except that the HTTP and file-event layers (and every
// target beneath them) are held at WARN and above.
[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target);

// The line of one record, without the line feed:
// "[2025-01-31][14:05:09][pelora_tessaro_lib::core][INFO] server reachable again"
// (UTC, whole seconds; the message folded to ASCII, target and level as given).
[[nodiscard]] std::string format_log_line(std::string_view message, std::string_view target, LogLevel level,
                                          std::int64_t wall_millis);

// The message folded to ASCII for the log: pure ASCII stays as it is
// (control characters included); German umlauts and ß, typographic quotes,
// dashes, the no-break space and the ellipsis get their ASCII spelling;
// every other character, and every ill-formed UTF-8 sequence, becomes one
// "?".
[[nodiscard]] std::string fold_to_ascii(std::string_view message);

// Opens the log file in `folder` (made with mode 0700 when missing), moving
// aside a file that is already full and keeping only the newest moved-aside
// files. The file itself gets mode 0600: its lines can name customers'
// documents. When the folder cannot be made or written, the program runs on
// without a log file. `clock` stamps the lines and names the moved-aside
// files; it must outlive the log file (until close_log_file or the next
// init_log_file). Until this is called, records reach only the captures.
void init_log_file(const std::filesystem::path& folder, const Clock& clock = system_clock());
// Closes the log file again (tests, and the end of the program).
void close_log_file();
// Whether records currently reach a log file.
[[nodiscard]] bool log_file_open();

// Applies the filter itself, so a direct call obeys it too.
void log_record(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void log_at(LogLevel level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!log_enabled(level, target)) return;
  log_record(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::Debug, target, f, std::forward<A>(args)...);
}

struct LogEntry {
  LogLevel level;
  std::string target;
  std::string message;
};

// Test aid: while alive, every record that passes the filter is also kept here.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogEntry> entries() const;
  [[nodiscard]] bool contains(LogLevel level, std::string_view message_part) const;

  void add(const LogEntry& e);

 private:
  mutable std::mutex m_;
  std::vector<LogEntry> entries_;
};

}  // namespace tessaro
