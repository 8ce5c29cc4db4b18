// The login item: what starts the program with --autostart when the user
// logs in.
//
// Linux: an XDG autostart entry, "<app id>.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart). The login item is
// on exactly while that file exists; nothing else is kept about it.
//
// macOS: a launch agent's property list. Only its writer lives here, as
// pure logic, so the macOS build and this one share the tested text.
//
// Every function may be called from any thread and takes no lock of the
// program; the writes are short file operations.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

// The argument that tells the program it was started at login.
inline constexpr std::string_view kAutostartArgument = "--autostart";

// $XDG_CONFIG_HOME/autostart when the variable holds an absolute path, else
// ~/.config/autostart. NotFound without a home folder.
[[nodiscard]] Result<std::filesystem::path> autostart_dir();

// "<app id>.desktop".
[[nodiscard]] std::string autostart_file_name();

// One argument of an Exec line, quoted by the desktop-entry rules: inside
// double quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash.
// autostart_desktop_entry adds the two outer layers on top (a doubled "%"
// for field codes, then the key-file escapes of the value).
[[nodiscard]] std::string desktop_exec_quote(std::string_view argument);

// The whole autostart entry for `executable`. Refused (Invalid) when the
// path is not absolute or not UTF-8: a desktop entry is UTF-8 text, and a
// launcher resolves a relative Exec against its own PATH, not against us.
[[nodiscard]] Result<std::string> autostart_desktop_entry(const std::filesystem::path& executable);

// On: writes the entry for the running executable (temporary sibling, then
// rename, so a reader never sees half a file). Off: removes it; an entry
// that is not there is no failure.
[[nodiscard]] Result<void> set_login_item(bool on);
// The same in `folder` for `executable`, for tests. The folder is made when
// missing.
[[nodiscard]] Result<void> set_login_item(bool on, const std::filesystem::path& folder,
                                          const std::filesystem::path& executable);

// Whether the entry exists (a folder that cannot be found counts as off).
[[nodiscard]] bool login_item_enabled();
[[nodiscard]] bool login_item_enabled(const std::filesystem::path& folder);

// The macOS launch agent: Label, ProgramArguments [program_path,
// "--autostart"] and RunAtLoad true, the strings XML-escaped.
[[nodiscard]] std::string launch_agent_plist(std::string_view label, std::string_view program_path);

}  // namespace tessaro
