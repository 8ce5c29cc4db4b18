// First version: filter, capture and a plain append. Formatting, folding and
// rotation are filled in with the log file module.
#include "core/log.hpp"

#include <algorithm>

namespace tessaro {
namespace {
std::mutex g_capture_mutex;
std::vector<LogCapture*> g_captures;
}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

bool log_enabled(LogLevel level, std::string_view) { return level <= LogLevel::Info; }

std::string format_log_line(std::string_view message, std::string_view target, LogLevel level, std::int64_t) {
  return fmt::format("[{}][{}] {}", target, log_level_name(level), message);
}

std::string fold_to_ascii(std::string_view message) { return std::string(message); }

void init_log_file(const std::filesystem::path&) {}
void close_log_file() {}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard g(g_capture_mutex);
  for (auto* c : g_captures) c->add(LogEntry{level, std::string(target), std::string(message)});
}

LogCapture::LogCapture() {
  std::lock_guard g(g_capture_mutex);
  g_captures.push_back(this);
}
LogCapture::~LogCapture() {
  std::lock_guard g(g_capture_mutex);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
}
std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard g(m_);
  return entries_;
}
bool LogCapture::contains(LogLevel level, std::string_view part) const {
  std::lock_guard g(m_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
    return e.level == level && e.message.find(part) != std::string::npos;
  });
}
void LogCapture::add(const LogEntry& e) {
  std::lock_guard g(m_);
  entries_.push_back(e);
}

}  // namespace tessaro
