// Source: a booking program the core looks for (where it leaves its PDFs,
// how to tell from the running processes whether it runs). The pipeline
// provides the implementations; the core only holds the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace tessaro {

// One temporary folder that a booking program may use.
struct FolderCandidate {
  std::filesystem::path path;  // already expanded
  std::string label;
  DocumentOrigin origin = DocumentOrigin::MyjackTemp;
};

// One process of the computer as the sources see it.
struct ProcessInfo {
  std::string name;              // lower-cased (full Unicode lower case)
  std::string command_line;      // arguments lower-cased, joined by blanks; empty when not read
  std::uint64_t start_time = 0;  // seconds since the epoch; 0 when unknown
};

// What one source found on the computer.
struct SourceDetection {
  std::optional<std::uint64_t> started_at;  // earliest start of its processes
  std::optional<std::string> install_path;
  bool installed = false;
  bool running = false;

  bool operator==(const SourceDetection&) const = default;
};

// Stateless; every operation may be called from any thread.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual std::string_view id() const = 0;
  [[nodiscard]] virtual std::string_view label() const = 0;
  [[nodiscard]] virtual std::vector<FolderCandidate> folders() const = 0;
  // True when the scan must read this (lower-cased) process's command line.
  [[nodiscard]] virtual bool matches_process(std::string_view lower_name) const = 0;
  [[nodiscard]] virtual SourceDetection detect(const std::vector<ProcessInfo>& processes) const = 0;
};

}  // namespace tessaro
