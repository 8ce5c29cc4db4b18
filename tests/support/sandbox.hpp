// Test aid: a fresh folder under the system temporary folder, removed with
// everything in it when the Sandbox goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `contents` to `name` (relative to the folder; parent folders are
  // made) and returns its full path.
  std::filesystem::path file(std::string_view name, std::string_view contents = {}) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tessaro::test
