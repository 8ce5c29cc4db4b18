// The diagnostics report: POST /diagnostics with a picture of this computer
// (the booking program found, the folders watched and whether they exist,
// the document counters). No document content, no file names but folder
// paths.
//
// Sent by the heartbeat when the last report is missing or a day old, after
// the agency switched automatic import, and, at most once a minute, after
// documents were sent (Diagnostics::schedule).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/watched_folders.hpp"
#include "portal/request_body.hpp"
#include "runtime/clock.hpp"

namespace tessaro {

class Core;

inline constexpr std::int64_t kDiagnosticsIntervalSeconds = 86'400;
inline constexpr Millis kScheduledDiagnosticsGap{60'000};

// The OS version of the report, read afresh for each one: PRETTY_NAME of
// the first of `os_release_files` that exists (the system's are
// /etc/os-release, else /usr/lib/os-release); none when no file exists or
// that one names none. Blocking (a small file read); any thread.
[[nodiscard]] std::optional<std::string> report_os_version(std::span<const std::filesystem::path> os_release_files);

// Whether `path` is the path of one of `folders`, compared component by
// component ("a//b/" is "a/b"). Any thread.
[[nodiscard]] bool is_watched_folder(const std::vector<WatchedFolder>& folders, const std::filesystem::path& path);

// The report as a JSON object whose keys stand in ascending byte order at
// every level (request_body_text writes it compactly): appVersion, arch,
// counts, note, osVersion, paused, platform, sources, watchedFolders.
// Folders and their note lines only while automatic import is on. Takes the
// Store lock twice, briefly; looks at the disk for each kept folder. Any
// thread but the main thread, no lock of the core held.
[[nodiscard]] RequestBody build_diagnostics_report(Core& core);
[[nodiscard]] RequestBody build_diagnostics_report(Core& core, std::span<const std::filesystem::path> os_release_files);

// The heartbeat's due rule: a report is due when `last_diagnostics_at` is
// missing, is no RFC 3339 date-time, or lies kDiagnosticsIntervalSeconds or
// more in the past (whole seconds, toward zero). A moment in the future is
// not due. Any thread.
[[nodiscard]] bool diagnostics_due(const std::optional<std::string>& last_diagnostics_at, std::int64_t now_millis);

// One report: nothing without a device token (and nothing logged); else the
// source scan refreshed unless younger than a minute, the report built and
// sent. A failure logs INFO "diagnostics not sent: {}" and is not retried
// here; a success stores lastDiagnosticsAt and writes settings.json.
// Blocks for the scan and the request: a task of core.tasks() or a duty's own
// thread, never the main thread or a blocking-pool thread; no lock held.
void send_diagnostics(Core& core);

using DiagnosticsSender = std::function<void(Core&)>;

// How long a scheduled send waits: none before it (the last scheduled send
// unknown) or kScheduledDiagnosticsGap after the last one started, zero once
// that has passed.
[[nodiscard]] Millis scheduled_diagnostics_wait(std::optional<Instant> last_scheduled, Instant now);

// The scheduled reports: asked for after a document left the queue or a
// trip was sent, folded per minute. Built by the composition root; the
// heartbeat's daily report and send_diagnostics do not touch it.
class Diagnostics {
 public:
  // `send` is for tests.
  explicit Diagnostics(Core& core, DiagnosticsSender send = send_diagnostics);
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;
  // A send still waiting for its moment gives up.
  ~Diagnostics();

  // Any thread: a send still waiting for its moment gives up, and none
  // waits any more; the shutdown calls it before it joins the task pool,
  // which would otherwise wait out the rest of the send's minute.
  void close();

  // Asks for a report soon, and returns at once. Requests that come while
  // one waits are folded into it: the first after a quiet minute sends at
  // once, the ones within the minute after it give one send a minute after
  // it started. Any thread (the upload worker, the trip transfer).
  void schedule();

  struct State;

 private:
  Core& core_;
  DiagnosticsSender send_;
  std::shared_ptr<State> state_;
};

}  // namespace tessaro
