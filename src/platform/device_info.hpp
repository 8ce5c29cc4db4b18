// This computer as the portal sees it: its name, the platform, the machine
// architecture, the OS version and the program's version. Built once at
// start; the pairing and the diagnostics report send it, and the portal
// client takes its request headers from it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

struct DeviceInfo {
  std::string name;         // the computer name, never empty
  std::string platform;     // "linux"
  std::string arch;         // the kernel's machine name, "x86_64"
  std::string os_version;   // PRETTY_NAME of os-release, "Debian GNU/Linux 12 (bookworm)"
  std::string app_version;  // the program's version, "1.1.7"
};

// Reads everything from the running system. Never fails: every part has a
// fallback ("Computer", "linux").
[[nodiscard]] DeviceInfo current_device_info();

// The name rules: trimmed of white space at both ends, then every trailing
// repetition of ".local" removed (no second trim after that); "Computer" when
// nothing remains.
[[nodiscard]] std::string normalize_computer_name(std::string_view raw);

// Picks the name's source: the pretty host name when one is set (not absent,
// not empty), else the kernel host name, then normalize_computer_name. Kernel
// bytes are taken up to the first zero byte; none, zero bytes or invalid
// UTF-8 give "Computer". The pretty name is read with invalid sequences
// replaced.
[[nodiscard]] std::string choose_computer_name(const std::optional<std::string>& pretty_host_name,
                                               const std::optional<std::string>& kernel_host_name);

// The computer name from a machine-info file (PRETTY_HOSTNAME), else the
// kernel host name (gethostname).
[[nodiscard]] std::string computer_name(const std::filesystem::path& machine_info);

// PRETTY_NAME from the first of `os_release_files` that can be read (the
// os-release rule: /etc/os-release, else /usr/lib/os-release); "linux" when
// none can be read or it holds no PRETTY_NAME.
[[nodiscard]] std::string os_version(std::span<const std::filesystem::path> os_release_files);

// One value of a KEY=VALUE file in the shell-like form of os-release and
// machine-info: comment lines, double quotes with backslash escapes, single
// quotes, unquoted values. The last assignment of `key` counts. nullopt
// when the file cannot be read or does not set `key`.
[[nodiscard]] std::optional<std::string> read_env_file_value(const std::filesystem::path& file, std::string_view key);

}  // namespace tessaro
