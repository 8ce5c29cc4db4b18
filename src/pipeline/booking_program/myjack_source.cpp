/*
 * Tells where the booking program may leave its files and whether it is installed or running. Both
 * answers start from fixed tables: folder texts go through expand_folder_path, and processes are
 * matched by name and, for Java, by command line. folders() labels the candidates without checking
 * that they exist, while detect() looks at the disk and at the process list it is given. No state
 * is kept between calls.
 */
#include "pipeline/booking_program/myjack_source.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "core/watched_folders.hpp"
#include "platform/paths.hpp"
#include "runtime/text.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kId = "myjack";
constexpr std::string_view kLabel = "myJACK";

// Candidates are returned in this order. A placeholder is replaced only at the start of an entry.
constexpr std::array<std::string_view, 4> kTempFolders = {
    "~/Library/Application Support/Bewotec/tmp",
    "$TMPDIR/Bewotec/myjack",
    "~/.jackplus/tmp",
    "$TMPDIR",
};

// Tried in order; detect() reports the first one that exists.
constexpr std::array<std::string_view, 3> kInstallFolders = {
    "/Applications/myJACK.app",
    "~/Applications/myJACK.app",
    "~/Library/Application Support/Bewotec/myjack",
};

constexpr std::array<std::string_view, 2> kOwnProcessNames = {"myjack", "myjack.exe"};
// These names fit any Java program, so a command line marker has to confirm them.
constexpr std::array<std::string_view, 4> kJavaProcessNames = {"java", "java.exe", "javaw", "javaw.exe"};
// Both separators: a command line written on Windows has backslashes.
constexpr std::array<std::string_view, 3> kCommandLineMarkers = {
    "de.bewotec.myjack.client.myjack",
    "ulc/jackplus",
    "ulc\\jackplus",
};

constexpr std::string_view kSystemTempLabel = "Temporäre Dateien";
constexpr std::string_view kClipboardLabel = "myJACK-Zwischenablage";

constexpr std::string_view kHomePlaceholder = "~";
constexpr std::string_view kTempPlaceholder = "$TMPDIR";

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::filesystem::path join_rest(const std::filesystem::path& base, std::string_view rest) {
  // The leading separators must go: appending "/x" to a path with the "/" operator would discard
  // the base. With nothing left after them, the base itself is the result.
  const std::size_t start = rest.find_first_not_of("/\\");
  if (start == std::string_view::npos) return base;
  return base / rest.substr(start);
}

}  // namespace

// None means only that the home folder is unknown. Text without a placeholder is taken as it
// stands, and whether the folder exists is not checked.
std::optional<std::filesystem::path> expand_folder_path(std::string_view text) {
  if (text.starts_with(kHomePlaceholder)) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return join_rest(*home, text.substr(kHomePlaceholder.size()));
  }
  if (text.starts_with(kTempPlaceholder)) return join_rest(temp_dir(), text.substr(kTempPlaceholder.size()));
  return std::filesystem::path(text);
}

// The program's own name is enough; a Java name also needs one of the markers. Comparisons are
// exact, so names and command lines must arrive in lower case to match.
bool is_myjack_process(const ProcessInfo& process) {
  if (is_one_of(process.name, kOwnProcessNames)) return true;
  if (!is_one_of(process.name, kJavaProcessNames)) return false;
  return std::any_of(kCommandLineMarkers.begin(), kCommandLineMarkers.end(),
                     [&](std::string_view marker) { return process.command_line.find(marker) != std::string::npos; });
}

std::string_view MyjackSource::id() const { return kId; }

std::string_view MyjackSource::label() const { return kLabel; }

std::vector<FolderCandidate> MyjackSource::folders() const {
  const std::filesystem::path system_temp = temp_dir();
  std::vector<FolderCandidate> candidates;
  for (const std::string_view text : kTempFolders) {
    auto path = expand_folder_path(text);
    if (!path) continue;
    // Compared as paths, not texts: TMPDIR usually ends in "/" and the
    // expansion of "$TMPDIR" keeps it, while a "~" candidate may name the
    // same folder in another spelling.
    const bool is_system_temp = same_path(*path, system_temp);
    // "$TMPDIR" itself becomes SystemTemp, a folder below it MyjackTemp. The comparison has to
    // come before this line, which moves the path away.
    candidates.push_back(FolderCandidate{std::move(*path),
                                         std::string(is_system_temp ? kSystemTempLabel : kClipboardLabel),
                                         is_system_temp ? DocumentOrigin::SystemTemp : DocumentOrigin::MyjackTemp});
  }
  return candidates;
}

// Sees a name only, so true means some Java process; detect() decides with the command line.
bool MyjackSource::matches_process(std::string_view lower_name) const {
  return is_one_of(lower_name, kJavaProcessNames);
}

SourceDetection MyjackSource::detect(const std::vector<ProcessInfo>& processes) const {
  SourceDetection found;
  for (const std::string_view text : kInstallFolders) {
    auto path = expand_folder_path(text);
    if (!path) continue;
    // Any metadata error (missing, no permission, a dangling link) counts
    // as "not there": the next candidate may still answer.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(*path, ec))) {
      found.install_path = utf8_lossy(path->native());
      break;
    }
  }

  for (const auto& process : processes) {
    if (!is_myjack_process(process)) continue;
    found.running = true;
    // 0 is "unknown", not the earliest possible start.
    if (process.start_time != 0 && (!found.started_at || process.start_time < *found.started_at)) {
      found.started_at = process.start_time;
    }
  }
  // A running program counts as installed even when none of the known folders exists, so this
  // comes after both loops.
  found.installed = found.running || found.install_path.has_value();
  return found;
}

}  // namespace tessaro
