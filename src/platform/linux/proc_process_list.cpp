// The process listing of Linux: /proc, read without following a process
// whose entry vanishes while it is read.
#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "runtime/unique_fd.hpp"

namespace tessaro {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole of a /proc file (their reported size is 0, so read to the end).
// 0, or the errno of the failing call.
int read_file_at(int dir_fd, const char* name, std::string& out) {
  out.clear();
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The errors that mean the process is no longer there: its /proc entry is
// gone (ENOENT), or the held folder of a process that exited (ESRCH).
bool is_gone(int err) { return err == ENOENT || err == ESRCH; }

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The boot time in seconds since the epoch, from /proc/stat's "btime"
// line; 0 when it cannot be read. Read at every listing, not once: a step
// of the wall clock moves it, and start times should follow the clock the
// rest of the program uses.
std::uint64_t boot_time() {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string text;
  if (!proc.valid() || read_file_at(proc.get(), "stat", text) != 0) return 0;
  constexpr std::string_view kKey = "btime ";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    if (line.substr(0, kKey.size()) == kKey) {
      return parse_number<std::uint64_t>(line.substr(kKey.size())).value_or(0);
    }
    pos = end + 1;
  }
  return 0;
}

struct StatFields {
  std::string name;
  std::uint64_t start_time = 0;
};

// "<pid> (<comm>) <state> ..." . The name may hold blanks and parentheses
// of its own (a process can call itself anything), so it runs from the
// first "(" to the last ")". The start time is field 22, in clock ticks
// since boot.
std::optional<StatFields> parse_stat(std::string_view text, std::uint64_t boot, long ticks_per_second) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields fields;
  fields.name = std::string(text.substr(open + 1, close - open - 1));

  // Fields after the name, counted from 3 (the state).
  constexpr int kStartTimeField = 22;
  int field = 3;
  std::size_t pos = close + 1;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = text.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (end == pos) break;
    if (field == kStartTimeField) {
      const auto ticks = parse_number<std::uint64_t>(text.substr(pos, end - pos));
      if (ticks && boot != 0 && ticks_per_second > 0) {
        fields.start_time = boot + *ticks / static_cast<std::uint64_t>(ticks_per_second);
      }
      break;
    }
    ++field;
    pos = end;
  }
  return fields;
}

// cmdline: the arguments, each ended by a NUL. A process that rewrote its
// argument area may leave off the last NUL; what follows it still counts.
std::vector<std::string> split_arguments(std::string_view bytes) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\0', pos);
    if (end == std::string_view::npos) end = bytes.size();
    args.emplace_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

UniqueFd open_process_dir(pid_t pid) {
  const std::string path = fmt::format("/proc/{}", pid);
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// /proc. Every read goes through a descriptor of the process's own folder,
// so the stat and cmdline files read for one pid are those of one process:
// once that process is gone its folder answers ESRCH, even if the pid has
// been handed to a new process meanwhile.
class ProcLister final : public ProcessLister {
 public:
  ProcLister() : ticks_per_second_(::sysconf(_SC_CLK_TCK)) {}

 protected:
  std::vector<ListedProcess> list_impl() override {
    std::vector<ListedProcess> table;
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return table;
    const std::uint64_t boot = boot_time();
    std::string text;
    while (const dirent* entry = ::readdir(proc.get())) {
      const auto pid = parse_number<pid_t>(entry->d_name);
      if (!pid || *pid <= 0) continue;
      const UniqueFd dir = open_process_dir(*pid);
      if (!dir.valid() || read_file_at(dir.get(), "stat", text) != 0) continue;
      auto fields = parse_stat(text, boot, ticks_per_second_);
      if (!fields) continue;
      table.push_back(ListedProcess{*pid, std::move(fields->name), fields->start_time, {}});
    }
    return table;
  }

  std::optional<ProcessArguments> arguments_impl(pid_t pid) override {
    const UniqueFd dir = open_process_dir(pid);
    if (!dir.valid()) return std::nullopt;
    ProcessArguments found;
    std::string text;
    if (const int err = read_file_at(dir.get(), "stat", text); err == 0) {
      if (auto fields = parse_stat(text, boot_time(), ticks_per_second_)) found.start_time = fields->start_time;
    } else if (is_gone(err)) {
      return std::nullopt;
    }
    if (const int err = read_file_at(dir.get(), "cmdline", text); err == 0) {
      found.arguments = split_arguments(text);
    } else if (is_gone(err)) {
      return std::nullopt;
    }
    return found;
  }

 private:
  const long ticks_per_second_;
};

}  // namespace

ProcessLister& system_process_lister() {
  static ProcLister lister;
  return lister;
}

}  // namespace tessaro
