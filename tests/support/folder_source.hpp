// Test aid: a booking-program Source that names the given folders and never
// runs.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/source.hpp"

namespace tessaro::test {

class FolderSource final : public Source {
 public:
  explicit FolderSource(std::vector<FolderCandidate> folders) : folders_(std::move(folders)) {}

  [[nodiscard]] std::string_view id() const override { return "folders"; }
  [[nodiscard]] std::string_view label() const override { return "Ordnerquelle"; }
  [[nodiscard]] std::vector<FolderCandidate> folders() const override { return folders_; }
  [[nodiscard]] bool matches_process(std::string_view) const override { return false; }
  [[nodiscard]] SourceDetection detect(const std::vector<ProcessInfo>&) const override { return {}; }

 private:
  std::vector<FolderCandidate> folders_;
};

// The one source of a core, naming `folders`.
inline std::vector<std::unique_ptr<Source>> folder_sources(std::vector<FolderCandidate> folders) {
  std::vector<std::unique_ptr<Source>> out;
  out.push_back(std::make_unique<FolderSource>(std::move(folders)));
  return out;
}

}  // namespace tessaro::test
