// The program's log: records (level, target, message) become lines of the
// log file "tessaro.log" in the log folder. Nothing goes to stdout/stderr.
//
// Any thread may log; each record's line is written whole.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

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
// Library layers held at warning and above.
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kFileEvents = "notify";
}  // namespace log_target

// Whether a record of this level and target reaches the log file: ERROR,
// WARN and INFO, except that the HTTP and file-event layers (and every
// target beneath them) are held at WARN and above.
[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target);

// The line of one record, without the line feed.
[[nodiscard]] std::string format_log_line(std::string_view message, std::string_view target, LogLevel level,
                                          std::int64_t wall_millis);

// The message folded to ASCII for the log.
[[nodiscard]] std::string fold_to_ascii(std::string_view message);

// Opens (and rotates) the log file in `folder`. Until it is called, records
// reach only the observers below.
void init_log_file(const std::filesystem::path& folder);
// Closes the log file again (tests).
void close_log_file();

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
