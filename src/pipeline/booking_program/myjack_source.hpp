// The booking program myJACK as a Source: the temporary folders where it
// leaves its PDFs, and how to tell from the running processes and the
// installation folders whether it is installed and running.
//
// It runs either as a native program ("myjack") or inside a Java runtime,
// where only the command line gives it away. Its candidate folders include
// the macOS ones; on Linux they simply do not exist, and the watched-folder
// list and the watcher cope with missing folders.
//
// Nothing here holds state or a lock: the environment (HOME, TMPDIR) and the
// disk are looked at afresh on every call, so a change takes effect at the
// next one. Every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/source.hpp"

namespace tessaro {

class MyjackSource final : public Source {
 public:
  MyjackSource() = default;

  // "myjack".
  [[nodiscard]] std::string_view id() const override;
  // "myJACK".
  [[nodiscard]] std::string_view label() const override;
  // The four temporary-folder candidates, expanded, in their fixed order;
  // one whose placeholder cannot be resolved (no home folder) is left out.
  // The one equal to the system's temporary folder is "Temporäre Dateien"
  // (system-temp), every other "myJACK-Zwischenablage" (myjack-temp).
  // Whether a folder exists plays no part.
  [[nodiscard]] std::vector<FolderCandidate> folders() const override;
  // True for the Java runtime's names: only their command lines tell
  // whether the program runs inside.
  [[nodiscard]] bool matches_process(std::string_view lower_name) const override;
  // Installation path (the first installation candidate that exists),
  // running (some process is the program's), installed (either), and the
  // earliest known start time of the program's processes.
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>& processes) const override;
};

// A candidate path with its leading placeholder resolved: "~" is the home
// folder (HOME when set and not empty, else the user database), "$TMPDIR"
// the system's temporary folder (TMPDIR when set and not empty, else /tmp,
// as temp_dir() answers); the
// separators ("/" or "\") after the placeholder are dropped, so "~/" and "~"
// are the home folder itself. Other texts come back unchanged. None when
// the home folder cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> expand_folder_path(std::string_view text);

// Whether the process (name and command line lower-cased) belongs to the
// booking program: by its own name, or as a Java runtime whose command line
// holds one of the program's markers.
[[nodiscard]] bool is_myjack_process(const ProcessInfo& process);

}  // namespace tessaro
