// The caller's side of the text worker: the PDF reader never runs inside the
// desktop process, so a document that makes it hang, crash or exhaust
// memory costs the text of that one document and nothing else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "runtime/clock.hpp"

namespace tessaro {

// Either the text or why there is none. The failure text is one English
// line for the log; it never reaches the user.
struct ExtractOutcome {
  bool ok = false;
  std::string text;     // when ok: UTF-8, possibly empty
  std::string failure;  // when not ok

  [[nodiscard]] static ExtractOutcome success(std::string text) { return {true, std::move(text), {}}; }
  [[nodiscard]] static ExtractOutcome failed(std::string failure) { return {false, {}, std::move(failure)}; }
};

struct ExtractOptions {
  // The worker to start; empty: this program's own executable.
  std::optional<std::filesystem::path> executable;
  // Counted on the monotonic clock from just after the start; then the
  // child is killed.
  Millis deadline{20'000};
};

// Starts the text worker on `pdf_path`, its output file a fresh
// "{uuid}.txt" inside `work_dir` (which must exist), and waits for it. The
// output file is gone when the call returns, whatever the outcome.
//
// Runs synchronously: it blocks the calling thread for as long as the child
// runs (at most the deadline), so call it from a blocking pool, never from
// the main thread or a task thread that must not stall. Several calls may
// run at once in the same folder.
[[nodiscard]] ExtractOutcome extract_text_in_child(const std::filesystem::path& pdf_path,
                                                   const std::filesystem::path& work_dir,
                                                   const ExtractOptions& options = {});

}  // namespace tessaro
