#include "core/source_scan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/core.hpp"
#include "core/snapshot.hpp"
#include "runtime/unicode.hpp"

namespace tessaro {

void refresh_sources(Core& core, bool force, ProcessLister& lister) {
  if (!force) {
    std::optional<long> age_seconds;
    {
      auto scan = core.source_scan().lock();
      if (scan->last_scan_at) {
        age_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(core.clock().now() - *scan->last_scan_at).count();
      }
    }
    if (age_seconds && *age_seconds < kSourceScanMinAgeSeconds) return;
  }

  // A scan that threw, or that the pool dropped at shutdown, leaves no
  // result at all: the pages then list no booking program rather than a
  // stale one.
  auto outcome = core.blocking().submit([&core, &lister] { return scan_processes(core, lister); }).recv();
  std::vector<SourceDetection> results = outcome ? std::move(*outcome) : std::vector<SourceDetection>{};

  bool changed = false;
  {
    auto scan = core.source_scan().lock();
    // Every field counts, the start time included: a program restarted
    // between two scans is news to the diagnostics report.
    changed = scan->results != results;
    // The end of the scan, not its start: two scans started close together
    // both run.
    scan->last_scan_at = core.clock().now();
    scan->results = std::move(results);
  }
  if (changed) emit_state(core);
  sync_window_auftrag_bridge(core);
}

std::vector<SourceDetection> scan_processes(Core& core, ProcessLister& lister) {
  std::vector<ListedProcess> table = lister.list();

  std::vector<pid_t> wanted;
  for (const auto& entry : table) {
    if (matches_any_source(core.sources(), entry.name)) wanted.push_back(entry.pid);
  }
  if (!wanted.empty()) lister.read_arguments(table, wanted);

  std::vector<ProcessInfo> processes;
  processes.reserve(table.size());
  for (const auto& entry : table) processes.push_back(process_info(entry));
  table.clear();

  std::vector<SourceDetection> results;
  results.reserve(core.sources().size());
  for (const auto& source : core.sources()) results.push_back(source->detect(processes));
  return results;
}

ProcessInfo process_info(const ListedProcess& process) {
  ProcessInfo info;
  // to_lower_full replaces invalid bytes by U+FFFD before it maps.
  info.name = to_lower_full(process.name);
  for (std::size_t i = 0; i < process.arguments.size(); ++i) {
    if (i > 0) info.command_line += ' ';
    info.command_line += to_lower_full(process.arguments[i]);
  }
  info.start_time = process.start_time;
  return info;
}

bool matches_any_source(const std::vector<std::unique_ptr<Source>>& sources, std::string_view name) {
  const std::string lower = to_lower_full(name);
  return std::any_of(sources.begin(), sources.end(),
                     [&](const std::unique_ptr<Source>& source) { return source->matches_process(lower); });
}

void sync_window_auftrag_bridge(Core& core) {
  // The bridge reads the booking program's windows through an interface of
  // the macOS desktop; Linux has none, so there is nothing to start or stop.
  (void)core;
}

}  // namespace tessaro
