// Relocation: a program started from a mounted disk image or a translocated
// location copies itself into an Applications folder, starts the copy and
// ends. On systems without those places (Linux) no bundle is found and the
// start goes on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {

struct ToolResult {
  bool started = false;
  int status = -1;
  std::string out;  // standard output
};

// Runs the platform tools of the relocation, with argument vectors only.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Starts `program` with `args` and waits for it.
  virtual ToolResult run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts `program` with `args` without waiting; false when it did not start.
  virtual bool start_detached(const std::string& program, const std::vector<std::string>& args) = 0;
};

// posix_spawn, standard output captured through a pipe.
class SpawnToolRunner final : public ToolRunner {
 public:
  ToolResult run(const std::string& program, const std::vector<std::string>& args) override;
  bool start_detached(const std::string& program, const std::vector<std::string>& args) override;
};

struct RelocationEnv {
  std::optional<std::filesystem::path> bundle;  // the running ".app" bundle, if any
  std::vector<std::filesystem::path> targets;   // "/Applications", then ~/Applications
  std::string app_id;
  ToolRunner* tools = nullptr;
};

// The ".app" folder that holds `executable` (its third ancestor when that has
// the extension "app"), or none.
[[nodiscard]] std::optional<std::filesystem::path> app_bundle_path(const std::filesystem::path& executable);

// The environment of the running program.
[[nodiscard]] RelocationEnv current_relocation_env(ToolRunner& tools);

// True when a copy was made and started: the caller then exits with status 0.
[[nodiscard]] bool relocate_if_needed(const RelocationEnv& env);

}  // namespace tessaro
