/*
 * Gathers the facts that describe this computer from small system files, gethostname and uname,
 * and puts fixed fallbacks where something is missing. The name and the OS version both go through
 * read_env_file_value, which answers nullopt alike for an unreadable file and an absent key. The
 * name then passes choose_computer_name, which picks the source, and normalize_computer_name,
 * which cleans it. Nothing read is cached, so each call asks the system again.
 */
#include "platform/device_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>

#include "build_config.hpp"
#include "runtime/text.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kFallbackName = "Computer";
constexpr std::string_view kLocalSuffix = ".local";
// os-release and machine-info are a few hundred bytes; anything far larger
// is not one of them.
constexpr std::streamsize kMaxEnvFileBytes = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Also drops a carriage return at the end, so CRLF files parse like LF ones. The result points
// into the caller's text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value part of one KEY=VALUE line, unquoted as a shell would.
std::string unquote_value(std::string_view raw) {
  std::string out;
  if (!raw.empty() && raw.front() == '\'') {
    const auto close = raw.find('\'', 1);
    // Single quotes know no escapes, so the next quote closes: for 'a b' it is found at 4 and 3
    // characters are taken. Without a closing quote the rest is the value.
    return std::string(raw.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (!raw.empty() && raw.front() == '"') {
    for (std::size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') break;
      // Inside double quotes a backslash escapes only these; before any
      // other character it stands for itself.
      if (c == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
        // Stepping i here consumes the escaped character, so an escaped quote does not end the
        // value: "a\"b" gives a"b.
        out.push_back(raw[++i]);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out.push_back(raw[i]);
  }
  return std::string(trim_blanks(out));
}

std::optional<std::string> kernel_host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  // Hands on the whole zeroed buffer, padding included; choose_computer_name cuts it at the first
  // zero byte.
  return std::string(buffer.data(), buffer.size() - 1);
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
  return u.machine;
}

}  // namespace

std::optional<std::string> read_env_file_value(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxEnvFileBytes), '\0');
  in.read(text.data(), kMaxEnvFileBytes);
  // A file shorter than the limit ends the read with eof and fail set, which is normal, so only
  // bad() counts as an error and gcount() gives the real length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));

  std::optional<std::string> found;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = trim_blanks(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != key) continue;
    // An empty assignment gives an empty string, not nullopt; choose_computer_name and os_version
    // both treat that as unset.
    found = unquote_value(trim_blanks(line.substr(eq + 1)));
  }
  return found;
}

std::string normalize_computer_name(std::string_view raw) {
  std::string_view name = trim_white_space(raw);
  while (name.ends_with(kLocalSuffix)) name.remove_suffix(kLocalSuffix.size());
  // A name such as ".local.local" has nothing left by now.
  if (name.empty()) return std::string(kFallbackName);
  return std::string(name);
}

std::string choose_computer_name(const std::optional<std::string>& pretty_host_name,
                                 const std::optional<std::string>& kernel_host_name) {
  // hostnamectl clears the pretty name by writing it empty or leaving it
  // out; both mean "none set", so the kernel's name applies then.
  if (pretty_host_name && !pretty_host_name->empty()) {
    // A quoted pretty name of blanks only still counts as set: it ends as "Computer" and the
    // kernel's name is not used.
    return normalize_computer_name(utf8_lossy(*pretty_host_name));
  }
  if (!kernel_host_name) return std::string(kFallbackName);
  const std::string_view bytes = std::string_view(*kernel_host_name).substr(0, kernel_host_name->find('\0'));
  if (bytes.empty() || !is_valid_utf8(bytes)) return std::string(kFallbackName);
  return normalize_computer_name(bytes);
}

std::string computer_name(const std::filesystem::path& machine_info) {
  return choose_computer_name(read_env_file_value(machine_info, "PRETTY_HOSTNAME"), kernel_host_name());
}

std::string os_version(std::span<const std::filesystem::path> os_release_files) {
  for (const auto& file : os_release_files) {
    std::error_code ec;
    // With ec, a failed check counts as absent instead of throwing.
    if (!std::filesystem::exists(file, ec)) continue;
    // The first file that exists is the only one that counts, even when it
    // lacks the key.
    auto pretty = read_env_file_value(file, "PRETTY_NAME");
    if (pretty && !pretty->empty()) return utf8_lossy(*pretty);
    break;
  }
  return "linux";
}

DeviceInfo current_device_info() {
  static const std::array<std::filesystem::path, 2> kOsRelease = {"/etc/os-release", "/usr/lib/os-release"};
  return DeviceInfo{
      .name = computer_name("/etc/machine-info"),
      .platform = "linux",
      .arch = machine_arch(),
      .os_version = os_version(kOsRelease),
      .app_version = build::VERSION,
  };
}

}  // namespace tessaro
