// The source scan: for each booking-program source of the core, the result
// of the latest look at the running processes and installation folders,
// kept in `Core::source_scan` and shown by the pages (source_statuses in
// snapshot.hpp reads it).
//
// The scan lists every process of the computer, so it runs at most once a
// minute unless a caller forces it (housekeeping, a new pairing). Its
// result is published only when it differs from the previous one.
//
// The process listing is a parameter that defaults to the /proc lister, so
// a test hands in a fake one; the core holds no lister of its own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/source.hpp"
#include "platform/process_list.hpp"

namespace tessaro {

class Core;

// A scan is skipped while the last one is younger than this, in whole
// seconds (59.9 s is 59, so still skipped), unless forced.
inline constexpr long kSourceScanMinAgeSeconds = 60;

// Runs one scan unless the last one ended fewer than 60 whole seconds ago
// and `force` is false; publishes the state (emit_state) when the results
// changed; then brings the window bridge in line.
//
// Blocks until the scan is done: call it on a task of core.tasks (or a
// thread of its own), never on the main thread and never on a blocking-pool
// thread, since the scan itself waits for a blocking-pool thread. Several
// calls may run at once; the source_scan lock is held only for the age
// check and for the compare-and-store, never while processes are read or
// the state is published.
void refresh_sources(Core& core, bool force, ProcessLister& lister = system_process_lister());

// The body of the scan: both passes of the process listing (command lines
// only for the processes some source asks about), then each source's
// detect in source order. One result per source. Blocking: runs on the
// blocking pool; takes no lock of the core.
[[nodiscard]] std::vector<SourceDetection> scan_processes(Core& core, ProcessLister& lister);

// One listed process as the sources see it: name and each argument as text
// (invalid bytes replaced by U+FFFD), lower-cased (full Unicode lower case),
// the arguments joined by single blanks. Any thread.
[[nodiscard]] ProcessInfo process_info(const ListedProcess& process);

// Whether some source wants to see the command line of a process with this
// name (lower-cased here first). Any thread.
[[nodiscard]] bool matches_any_source(const std::vector<std::unique_ptr<Source>>& sources, std::string_view name);

// Would bring the booking program's window bridge in line with the setting
// `windowAuftrag`. Does nothing on Linux: the booking program's window
// reader does not exist here. Kept so the callers read the same on every
// platform. Any thread, no lock held.
void sync_window_auftrag_bridge(Core& core);

}  // namespace tessaro
