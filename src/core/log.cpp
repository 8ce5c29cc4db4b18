#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"
#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "runtime/unicode.hpp"
#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// ---- folding ---------------------------------------------------------------

std::string_view ascii_spelling(char32_t c) {
  switch (c) {
    case 0x00A0: return " ";
    case 0x00AB:
    case 0x00BB:
    case 0x201C:
    case 0x201D:
    case 0x201E: return "\"";
    case 0x00C4: return "Ae";
    case 0x00D6: return "Oe";
    case 0x00DC: return "Ue";
    case 0x00DF: return "ss";
    case 0x00E4: return "ae";
    case 0x00F6: return "oe";
    case 0x00FC: return "ue";
    case 0x2013:
    case 0x2014: return "-";
    case 0x2018:
    case 0x2019:
    case 0x201A: return "'";
    case 0x2026: return "...";
    default: return "?";
  }
}

void append_folded(std::string& out, std::string_view message) {
  if (is_ascii(message)) {
    out.append(message);
    return;
  }
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // An ill-formed sequence decodes as U+FFFD, which the table does not
    // list: one "?" per maximal subpart, as if the text had been made valid
    // first.
    const CodePoint cp = decode_utf8_at(message, i);
    out.append(ascii_spelling(cp.value));
    i += cp.length;
  }
}

// ---- moved-aside files -----------------------------------------------------

constexpr std::string_view kAsidePrefix = "tessaro_";
constexpr std::string_view kAsideSuffix = ".log";
constexpr std::size_t kStampLength = 19;  // 2025-01-31_14-05-09
// Tries for a free name within one second before we give up moving aside.
constexpr unsigned kMaxSameSecond = 1000;

// Where a moved-aside file stands among the others: by the time in its
// name, then by its same-second number (the plain name is number 1, then
// "_2", "_3", ... in the order they were made).
struct AsideKey {
  std::string stamp;
  unsigned number = 1;
  // clang-tidy 14 takes the literal 0 that a defaulted <=> compares with for a null pointer.
  auto operator<=>(const AsideKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

bool is_stamp(std::string_view s) {
  if (s.size() != kStampLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool want_digit = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16);
    if (want_digit ? (c < '0' || c > '9') : c != (i == 10 ? '_' : '-')) return false;
  }
  return true;
}

// Only names of exactly our pattern count: anything else in the folder is
// never deleted.
std::optional<AsideKey> aside_key(std::string_view name) {
  if (!name.starts_with(kAsidePrefix) || !name.ends_with(kAsideSuffix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  name.remove_suffix(kAsideSuffix.size());
  if (name.size() < kStampLength || !is_stamp(name.substr(0, kStampLength))) return std::nullopt;
  AsideKey key{std::string(name.substr(0, kStampLength))};
  const std::string_view rest = name.substr(kStampLength);
  if (rest.empty()) return key;
  if (rest.size() < 2 || rest.size() > 5 || rest[0] != '_' || rest[1] == '0') return std::nullopt;
  unsigned n = 0;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 2) return std::nullopt;
  key.number = n;
  return key;
}

std::string aside_name(const AsideKey& key) {
  if (key.number == 1) return fmt::format("{}{}{}", kAsidePrefix, key.stamp, kAsideSuffix);
  return fmt::format("{}{}_{}{}", kAsidePrefix, key.stamp, key.number, kAsideSuffix);
}

struct AsideFile {
  AsideKey key;
  fs::path path;
};

// Oldest first.
std::vector<AsideFile> list_aside(const fs::path& folder) {
  std::vector<AsideFile> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto key = aside_key(it->path().filename().string())) found.push_back({std::move(*key), it->path()});
  }
  std::sort(found.begin(), found.end(), [](const AsideFile& a, const AsideFile& b) { return a.key < b.key; });
  return found;
}

void keep_newest(const fs::path& folder, std::size_t keep) {
  const auto files = list_aside(folder);
  if (files.size() <= keep) return;
  std::error_code ec;
  for (std::size_t i = 0; i < files.size() - keep; ++i) fs::remove(files[i].path, ec);
}

// rename() that fails with EEXIST instead of replacing the target. A file
// system that does not know RENAME_NOREPLACE gets a check first; the gap
// between check and rename only matters for two programs moving the same
// log in the same second.
bool rename_no_replace(const fs::path& from, const fs::path& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    err = EEXIST;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  err = errno;
  return false;
}

// ---- the open log file -------------------------------------------------------

class LogFile {
 public:
  void open(const fs::path& folder, const Clock& clock) {
    close();
    if (!ensure_private_dir(folder)) return;
    folder_ = folder;
    clock_ = &clock;
    fd_ = open_current();
    if (!fd_.valid()) return;
    if (size() >= kLogSizeLimit) move_aside();
    keep_newest(folder_, kMovedAsideKept);
  }

  void close() {
    fd_.reset();
    clock_ = nullptr;
  }

  [[nodiscard]] bool is_open() const { return fd_.valid(); }
  [[nodiscard]] const Clock& clock() const { return *clock_; }

  // `line` ends with its line feed.
  void write(std::string_view line) {
    if (!fd_.valid()) return;
    const std::uint64_t current = size();
    if (current > 0 && current + line.size() > kLogSizeLimit) {
      keep_newest(folder_, kMovedAsideKept - 1);
      move_aside();
      if (!fd_.valid()) return;
    }
    // One call for the whole line; only a short write (a full disk, a
    // signal) takes a second one for the rest.
    while (!line.empty()) {
      const ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  [[nodiscard]] fs::path current_path() const { return folder_ / kLogFileName; }

  [[nodiscard]] UniqueFd open_current() const {
    // No link is followed: a link planted in place of the log would receive
    // our lines and our mode change.
    UniqueFd fd(::open(current_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Whatever the umask, and also for a file that an older version made
    // with wider permissions.
    if (fd.valid() && ::fchmod(fd.get(), 0600) != 0) fd.reset();
    return fd;
  }

  // Asked of the open file on every write rather than counted here, so a log
  // emptied or moved by someone else is measured as it is.
  [[nodiscard]] std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Moves the current file to its moved-aside name and begins a new one.
  // When the move fails the lines keep going to the current file: a log
  // past its limit is better than none.
  void move_aside() {
    AsideKey key{file_time_stamp(clock_->wall_millis())};
    // A move within the same second as an earlier one takes the number after
    // the highest of that second, so that names keep the order of the moves
    // even after the oldest of them were deleted.
    for (const auto& f : list_aside(folder_)) {
      if (f.key.stamp == key.stamp) key.number = std::max(key.number, f.key.number + 1);
    }
    for (unsigned tries = 0; tries < kMaxSameSecond; ++tries, ++key.number) {
      int err = 0;
      if (rename_no_replace(current_path(), folder_ / aside_name(key), err)) {
        fd_ = open_current();
        return;
      }
      if (err != EEXIST) return;
    }
  }

  fs::path folder_;
  const Clock* clock_ = nullptr;
  UniqueFd fd_;
};

// The log file and the lock that keeps each line whole: formatting (so the
// lines' stamps are in file order), a possible move aside and the write
// happen under it.
struct LogState {
  std::mutex m;
  LogFile file;
};

LogState& log_state() {
  // Never destroyed: a record written by another static object's destructor
  // still finds its lock.
  static auto* state = new LogState();
  return *state;
}

// The live captures. A lock of its own, so a capture never waits for the
// file.
std::mutex g_capture_mutex;
std::vector<LogCapture*> g_captures;

bool is_within(std::string_view target, std::string_view layer) {
  if (!target.starts_with(layer)) return false;
  return target.size() == layer.size() || target.substr(layer.size()).starts_with("::");
}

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

bool log_enabled(LogLevel level, std::string_view target) {
  if (level > LogLevel::Info) return false;
  if (level <= LogLevel::Warn) return true;
  return std::none_of(log_target::kQuietLayers.begin(), log_target::kQuietLayers.end(),
                      [&](std::string_view layer) { return is_within(target, layer); });
}

std::string format_log_line(std::string_view message, std::string_view target, LogLevel level,
                            std::int64_t wall_millis) {
  std::string line = log_time_stamp(wall_millis);
  line.reserve(line.size() + target.size() + message.size() + 12);
  line.push_back('[');
  line.append(target);
  line.append("][");
  line.append(log_level_name(level));
  line.append("] ");
  append_folded(line, message);
  return line;
}

std::string fold_to_ascii(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  append_folded(out, message);
  return out;
}

void init_log_file(const std::filesystem::path& folder, const Clock& clock) {
  auto& s = log_state();
  std::lock_guard g(s.m);
  s.file.open(folder, clock);
}

void close_log_file() {
  auto& s = log_state();
  std::lock_guard g(s.m);
  s.file.close();
}

bool log_file_open() {
  auto& s = log_state();
  std::lock_guard g(s.m);
  return s.file.is_open();
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level, target)) return;
  {
    auto& s = log_state();
    std::lock_guard g(s.m);
    if (s.file.is_open()) {
      std::string line = format_log_line(message, target, level, s.file.clock().wall_millis());
      line.push_back('\n');
      s.file.write(line);
    }
  }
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
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const LogEntry& e) { return e.level == level && e.message.find(part) != std::string::npos; });
}
void LogCapture::add(const LogEntry& e) {
  std::lock_guard g(m_);
  entries_.push_back(e);
}

}  // namespace tessaro
